// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/export.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <vector>

namespace host {

// The property bag a control reads in ReadProperties and writes in
// WriteProperties. Values are text (QString), 16-bit (qint16) or 32-bit
// (qint32) integers, reals, flags or variants holding one of these; the
// stored type comes back as it was written. Order of writing is kept.
class HOST_EXPORT PropertyBag
{
public:
    // The stored value, or defaultValue when none is stored.
    QVariant ReadProperty(const QString &name, const QVariant &defaultValue = QVariant()) const;
    // Stores the value (also when it equals the default).
    void WriteProperty(
        const QString &name, const QVariant &value, const QVariant &defaultValue = QVariant());

    bool Contains(const QString &name) const;
    QStringList Names() const;
    bool operator==(const PropertyBag &other) const;

    // JSON form: [{"name": ..., "type": "text"|"i16"|"i32"|"f64"|"bool"|"empty", "value": ...}]
    QJsonArray ToJson() const;
    // RuntimeError(ErrTypeMismatch) on an entry it cannot read.
    static PropertyBag FromJson(const QJsonArray &json);

private:
    struct Entry
    {
        QString name;
        QVariant value;
    };
    std::vector<Entry> m_entries;
};

} // namespace host
