// SPDX-License-Identifier: Apache-2.0
#include "forms/propertypage.h"

#include "host/runtime.h"

#include <QMetaProperty>
#include <QRegularExpression>
#include <exception>

namespace host {

namespace {

constexpr int ErrObjectNotSet = 91;
constexpr int ErrReadOnlyProperty = 383;
constexpr int ErrNoSuchMember = 438;

RuntimeError typeMismatch()
{
    return RuntimeError(ErrTypeMismatch, QStringLiteral("Type mismatch"));
}

QMetaProperty propertyOf(const QObject *control, const QString &name)
{
    if (!control)
        throw RuntimeError(ErrObjectNotSet, QStringLiteral("Object variable not set"));
    const QMetaObject *meta = control->metaObject();
    const int index = name.isEmpty() ? -1 : meta->indexOfProperty(name.toUtf8().constData());
    if (index < 0)
        throw RuntimeError(
            ErrNoSuchMember, QStringLiteral("Object doesn't support this property or method"));
    return meta->property(index);
}

QString valueText(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case QMetaType::Double:
    case QMetaType::Float: {
        QString text = NumberText(value.toDouble());
        if (text.startsWith(QLatin1Char(' ')))
            text.remove(0, 1);
        return text;
    }
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return QString::number(value.toLongLong());
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return QString::number(value.toULongLong());
    case QMetaType::QVariant:
        return valueText(value.value<QVariant>());
    default:
        if (value.canConvert<QString>())
            return value.toString();
        throw typeMismatch();
    }
}

// Text bound for a number: blanks around an optional sign, digits and one
// decimal point; anything else does not convert.
double numberOf(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^[ \\t]*([+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+))[ \\t]*$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        throw typeMismatch();
    bool ok = false;
    const double x = match.captured(1).toDouble(&ok);
    if (!ok)
        throw RuntimeError(ErrOverflow, QStringLiteral("Overflow"));
    return x;
}

bool flagOf(const QString &text)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (t.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
        return false;
    return numberOf(text) != 0;
}

QVariant converted(const QString &text, QMetaType type)
{
    switch (type.id()) {
    case QMetaType::QString:
        return text;
    case QMetaType::QVariant:
        return QVariant::fromValue(QVariant(text));
    case QMetaType::Short:
        return QVariant::fromValue(ToInt16(numberOf(text)));
    case QMetaType::Int:
        return QVariant::fromValue(ToInt32(numberOf(text)));
    case QMetaType::Double:
        return numberOf(text);
    case QMetaType::Float:
        return float(numberOf(text));
    case QMetaType::Bool:
        return flagOf(text);
    default: {
        QVariant v(text);
        if (!v.convert(type))
            throw typeMismatch();
        return v;
    }
    }
}

} // namespace

PropertyPage::PropertyPage(QWidget *parent)
    : QWidget(parent)
{ }

void PropertyPage::SetSelectedControls(const QList<QObject *> &controls)
{
    m_selected = controls;
    runReported(&PropertyPage::SelectionChanged);
}

void PropertyPage::SetChanged(bool changed)
{
    if (m_changed == changed)
        return;
    m_changed = changed;
    emit changedChanged(changed);
}

bool PropertyPage::Apply()
{
    const bool applied = runReported(&PropertyPage::ApplyChanges);
    if (applied)
        SetChanged(false);
    return applied;
}

bool PropertyPage::runReported(void (PropertyPage::*handler)())
{
    m_lastError.reset();
    try {
        (this->*handler)();
        return true;
    } catch (const RuntimeError &error) {
        m_lastError = error;
    } catch (const std::exception &error) {
        m_lastError = RuntimeError(ErrInternal,
            QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    emit errorReported(*m_lastError);
    return false;
}

QString PropertyPage::GetPropertyText(const QObject *control, const QString &name)
{
    const QMetaProperty property = propertyOf(control, name);
    if (!property.isReadable())
        throw RuntimeError(
            ErrNoSuchMember, QStringLiteral("Object doesn't support this property or method"));
    return valueText(property.read(control));
}

void PropertyPage::SetPropertyText(QObject *control, const QString &name, const QString &text)
{
    const QMetaProperty property = propertyOf(control, name);
    if (!property.isWritable())
        throw RuntimeError(ErrReadOnlyProperty, QStringLiteral("Property is read-only"));
    QVariant value = converted(text, property.metaType());
    // Straight to the object's own meta-call, so that an error its setter
    // raises (382 and the like) travels to our caller through code built to
    // carry it.
    int status = -1;
    int flags = 0;
    const bool isVariant = property.metaType().id() == QMetaType::QVariant;
    void *argv[]
        = {isVariant ? static_cast<void *>(&value) : value.data(), &value, &status, &flags};
    QMetaObject::metacall(control, QMetaObject::WriteProperty, property.propertyIndex(), argv);
}

} // namespace host
