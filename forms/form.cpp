// SPDX-License-Identifier: Apache-2.0
#include "forms/form.h"

#include "host/runtimeerror.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cmath>

namespace host {

namespace {

RuntimeError brokenForm(const QString &path, const QString &why)
{
    return RuntimeError(ErrTypeMismatch,
        QStringLiteral("Type mismatch: %1 is not a readable form (%2)").arg(path, why));
}

float twipsOf(const QJsonObject &o, const QString &key, const QString &path, const QString &where)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined())
        return 0;
    const float twips = float(v.toDouble());
    if (!v.isDouble() || !std::isfinite(twips))
        throw brokenForm(
            path, QStringLiteral("%1: \"%2\" is not a number of twips").arg(where, key));
    return twips;
}

} // namespace

Form Form::Load(const QString &path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        throw RuntimeError(
            ErrPathNotFound, QStringLiteral("Path not found: cannot open the form %1").arg(path));
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw brokenForm(path,
            QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset));
    }
    if (!doc.isObject())
        throw brokenForm(path, QStringLiteral("the top level is not an object"));
    const QJsonObject root = doc.object();

    Form form;
    const QJsonValue caption = root.value(QStringLiteral("caption"));
    if (!caption.isUndefined() && !caption.isString())
        throw brokenForm(path, QStringLiteral("\"caption\" is not text"));
    form.caption = caption.toString();

    const QJsonValue controls = root.value(QStringLiteral("controls"));
    if (!controls.isUndefined() && !controls.isArray())
        throw brokenForm(path, QStringLiteral("\"controls\" is not a list"));
    const QJsonArray list = controls.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QString where = QStringLiteral("control %1").arg(i + 1);
        if (!list.at(i).isObject())
            throw brokenForm(path, QStringLiteral("%1 is not an object").arg(where));
        const QJsonObject o = list.at(i).toObject();
        FormEntry entry;
        const QJsonValue cls = o.value(QStringLiteral("class"));
        if (!cls.isString() || cls.toString().isEmpty())
            throw brokenForm(path, QStringLiteral("%1 has no class name").arg(where));
        entry.className = cls.toString();
        const QJsonValue name = o.value(QStringLiteral("name"));
        if (!name.isUndefined() && !name.isString())
            throw brokenForm(path, QStringLiteral("%1: \"name\" is not text").arg(where));
        entry.name = name.toString();
        entry.left = twipsOf(o, QStringLiteral("left"), path, where);
        entry.top = twipsOf(o, QStringLiteral("top"), path, where);
        entry.width = twipsOf(o, QStringLiteral("width"), path, where);
        entry.height = twipsOf(o, QStringLiteral("height"), path, where);
        const QJsonValue props = o.value(QStringLiteral("properties"));
        if (!props.isUndefined() && !props.isArray())
            throw brokenForm(path, QStringLiteral("%1: \"properties\" is not a list").arg(where));
        try {
            entry.bag = PropertyBag::FromJson(props.toArray());
        } catch (const RuntimeError &error) {
            throw brokenForm(path, QStringLiteral("%1: %2").arg(where, error.description()));
        }
        form.controls.append(std::move(entry));
    }
    return form;
}

void Form::Save(const QString &path) const
{
    QJsonArray list;
    for (const FormEntry &entry : controls) {
        QJsonObject o;
        o.insert(QStringLiteral("class"), entry.className);
        o.insert(QStringLiteral("name"), entry.name);
        // A float widens to a double exactly, so the twips come back as set.
        o.insert(QStringLiteral("left"), double(entry.left));
        o.insert(QStringLiteral("top"), double(entry.top));
        o.insert(QStringLiteral("width"), double(entry.width));
        o.insert(QStringLiteral("height"), double(entry.height));
        o.insert(QStringLiteral("properties"), entry.bag.ToJson());
        list.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("caption"), caption);
    root.insert(QStringLiteral("controls"), list);

    const bool hadForm = QFileInfo(path).isFile();
    auto failed = [&path, hadForm](const QString &why) {
        return RuntimeError(ErrPathFileAccess,
            QStringLiteral("Path/File access error: cannot write the form %1 (%2)%3")
                .arg(path, why,
                    hadForm ? QStringLiteral("; the form saved there before is kept") : QString()));
    };
    // Unbuffered, so that a write the disk has no room for fails here and
    // not in the flush of the commit, which QSaveFile does not check: the
    // new file would replace the old form empty.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw failed(file.errorString());
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size()) {
        const QString why = file.errorString();
        file.cancelWriting();
        throw failed(why);
    }
    if (!file.commit())
        throw failed(file.errorString());
}

} // namespace host
