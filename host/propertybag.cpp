// SPDX-License-Identifier: Apache-2.0
#include "host/propertybag.h"

#include "host/runtimeerror.h"

#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace host {

namespace {

// Keeps named values in a list, in the order they were first written, and carries them to JSON and
// back without losing their types. WriteProperty passes a value through normalised, which leaves
// one of six kinds; typeTag names that kind in the JSON, and FromJson uses the tag to choose the
// check and the type to rebuild. FromJson stores through WriteProperty too, so a bag read from
// JSON keeps the same rules as one filled by hand. Values that do not fit raise RuntimeError with
// ErrTypeMismatch.
const QString KeyName = QStringLiteral("name");
const QString KeyType = QStringLiteral("type");
const QString KeyValue = QStringLiteral("value");

RuntimeError mismatch(const QString &why)
{
    return RuntimeError(ErrTypeMismatch, QStringLiteral("Type mismatch: %1").arg(why));
}

// Brings a value to one of the stored kinds, so that what goes in comes back
// through JSON with the same type.
QVariant normalised(const QVariant &value)
{
    const int type = value.metaType().id();
    switch (type) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QVariant();
    case QMetaType::QString:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Double:
    case QMetaType::Bool:
        return value;
    case QMetaType::Float:
        return QVariant(double(value.toFloat()));
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
        bool ok = false;
        // An integer of another width becomes qint32 when it fits: an unsigned short of 40000 is
        // stored as i32. An unsigned int of 3000000000 is above 2147483647, so it ends up as a
        // double, which holds it exactly.
        const qlonglong n = value.toLongLong(&ok);
        if (ok && n >= std::numeric_limits<qint32>::min()
            && n <= std::numeric_limits<qint32>::max())
            return QVariant(qint32(n));
        return QVariant(value.toDouble());
    }
    default:
        // Other types are kept as text if QVariant can convert them, so a QDate comes back as a
        // string and not as a date.
        if (value.canConvert<QString>())
            return QVariant(value.toString());
        throw mismatch(QStringLiteral("a property of type %1 cannot be stored")
                           .arg(QString::fromLatin1(value.typeName())));
    }
}

// The default branch stands for the invalid QVariant, which is what normalised makes of an unset
// or null value. A kind added to normalised needs a tag here and a branch in ToJson and FromJson,
// or its value is written as null.
QString typeTag(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::QString:
        return QStringLiteral("text");
    case QMetaType::Short:
        return QStringLiteral("i16");
    case QMetaType::Int:
        return QStringLiteral("i32");
    case QMetaType::Double:
        return QStringLiteral("f64");
    case QMetaType::Bool:
        return QStringLiteral("bool");
    default:
        return QStringLiteral("empty");
    }
}

// JSON has no infinities or NaN; they travel as text.
QJsonValue realToJson(double x)
{
    if (std::isnan(x))
        return QStringLiteral("NaN");
    if (std::isinf(x))
        return x > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    return x;
}

// Takes a JSON number or one of the three words realToJson writes. Other JSON kinds, such as true
// or null, match no word and are refused; out is then left as it was.
bool realFromJson(const QJsonValue &v, double &out)
{
    if (v.isDouble()) {
        out = v.toDouble();
        return true;
    }
    const QString s = v.toString();
    if (s == QLatin1String("NaN"))
        out = std::numeric_limits<double>::quiet_NaN();
    else if (s == QLatin1String("Infinity"))
        out = std::numeric_limits<double>::infinity();
    else if (s == QLatin1String("-Infinity"))
        out = -std::numeric_limits<double>::infinity();
    else
        return false;
    return true;
}

bool integerFromJson(const QJsonValue &v, double low, double high, qint64 &out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range test comes before the cast, because converting a double that qint64 cannot hold is
    // undefined. With the i16 limits, 40000 fails the range and 3.5 fails trunc, which gives 3.
    if (!(d >= low && d <= high) || std::trunc(d) != d)
        return false;
    out = qint64(d);
    return true;
}

// Types are compared first because QVariant's own == converts between numbers: a qint16 5 and a
// qint32 5 differ here. Two NaN count as equal, so a bag holding NaN still equals its copy read
// back from JSON.
bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.metaType() != b.metaType())
        return false;
    if (a.metaType().id() == QMetaType::Double) {
        const double x = a.toDouble(), y = b.toDouble();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    return a == b;
}

} // namespace

// Names are compared with case. An entry stored as empty is found too, so the caller then gets an
// invalid QVariant and not defaultValue.
QVariant PropertyBag::ReadProperty(const QString &name, const QVariant &defaultValue) const
{
    for (const Entry &e : m_entries) {
        if (e.name == name)
            return e.value;
    }
    return defaultValue;
}

void PropertyBag::WriteProperty(
    const QString &name, const QVariant &value, const QVariant &defaultValue)
{
    Q_UNUSED(defaultValue);
    // Converted before the list is touched, so a value that cannot be stored throws and leaves the
    // bag as it was.
    QVariant stored = normalised(value);
    for (Entry &e : m_entries) {
        if (e.name == name) {
            // A second write keeps the entry's first place: writing A, B, A gives the order A, B
            // with the newer value of A.
            e.value = std::move(stored);
            return;
        }
    }
    m_entries.push_back({name, std::move(stored)});
}

// Tells a stored empty value from a missing one, which ReadProperty without a default cannot.
bool PropertyBag::Contains(const QString &name) const
{
    for (const Entry &e : m_entries) {
        if (e.name == name)
            return true;
    }
    return false;
}

QStringList PropertyBag::Names() const
{
    QStringList names;
    names.reserve(qsizetype(m_entries.size()));
    for (const Entry &e : m_entries)
        names.append(e.name);
    return names;
}

// Order counts: bags written as A, B and as B, A are unequal even with the same values.
bool PropertyBag::operator==(const PropertyBag &other) const
{
    if (m_entries.size() != other.m_entries.size())
        return false;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].name != other.m_entries[i].name
            || !sameValue(m_entries[i].value, other.m_entries[i].value))
            return false;
    }
    return true;
}

QJsonArray PropertyBag::ToJson() const
{
    QJsonArray out;
    for (const Entry &e : m_entries) {
        QJsonObject o;
        o.insert(KeyName, e.name);
        o.insert(KeyType, typeTag(e.value));
        switch (e.value.metaType().id()) {
        case QMetaType::QString:
            o.insert(KeyValue, e.value.toString());
            break;
        case QMetaType::Short:
        case QMetaType::Int:
            // Both widths go out as a plain number; the tag i16 or i32 is what restores the width.
            o.insert(KeyValue, e.value.toInt());
            break;
        case QMetaType::Double:
            o.insert(KeyValue, realToJson(e.value.toDouble()));
            break;
        case QMetaType::Bool:
            o.insert(KeyValue, e.value.toBool());
            break;
        default:
            o.insert(KeyValue, QJsonValue::Null);
            break;
        }
        out.append(o);
    }
    return out;
}

PropertyBag PropertyBag::FromJson(const QJsonArray &json)
{
    // Filled locally, so an entry that throws leaves the caller with no half-read bag.
    PropertyBag bag;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const QString where = QStringLiteral("property entry %1").arg(i + 1);
        if (!json.at(i).isObject())
            throw mismatch(QStringLiteral("%1 is not an object").arg(where));
        const QJsonObject o = json.at(i).toObject();
        const QJsonValue name = o.value(KeyName);
        const QJsonValue type = o.value(KeyType);
        const QJsonValue value = o.value(KeyValue);
        if (!name.isString() || name.toString().isEmpty())
            throw mismatch(QStringLiteral("%1 has no name").arg(where));
        if (!type.isString())
            throw mismatch(QStringLiteral("%1 (%2) has no type").arg(where, name.toString()));
        const QString tag = type.toString();
        // The three texts go in with one arg call, so a name that itself contains %3 is not
        // expanded.
        const QString what = QStringLiteral("%1 (%2) does not hold a value of type \"%3\"")
                                 .arg(where, name.toString(), tag);
        QVariant v;
        qint64 n = 0;
        double d = 0;
        if (tag == QLatin1String("text")) {
            if (!value.isString())
                throw mismatch(what);
            v = value.toString();
        } else if (tag == QLatin1String("i16")) {
            if (!integerFromJson(value, -32768, 32767, n))
                throw mismatch(what);
            v = QVariant::fromValue(qint16(n));
        } else if (tag == QLatin1String("i32")) {
            if (!integerFromJson(value, -2147483648.0, 2147483647.0, n))
                throw mismatch(what);
            v = QVariant::fromValue(qint32(n));
        } else if (tag == QLatin1String("f64")) {
            if (!realFromJson(value, d))
                throw mismatch(what);
            v = d;
        } else if (tag == QLatin1String("bool")) {
            if (!value.isBool())
                throw mismatch(what);
            v = value.toBool();
        } else if (tag == QLatin1String("empty")) {
            // A missing value key is accepted like null, and v stays the invalid QVariant.
            if (!value.isNull() && !value.isUndefined())
                throw mismatch(what);
        } else {
            throw mismatch(QStringLiteral("%1 (%2) has the unknown type \"%3\"")
                               .arg(where, name.toString(), tag));
        }
        // v already has a stored kind, so normalised returns it unchanged. If a name occurs twice,
        // the later value wins at the earlier place.
        bag.WriteProperty(name.toString(), v);
    }
    return bag;
}

} // namespace host
