// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "forms/export.h"
#include "host/propertybag.h"

#include <QList>
#include <QString>

namespace host {

// A stored form: its controls, each with class name, instance name, geometry
// in twips and property bag. Stored as a JSON file.
struct FORMS_EXPORT FormEntry
{
    QString className;
    QString name;
    float left = 0, top = 0, width = 0, height = 0; // twips
    PropertyBag bag;
};

class FORMS_EXPORT Form
{
public:
    QString caption;
    QList<FormEntry> controls;

    // RuntimeError (ErrPathNotFound, ErrTypeMismatch for a broken file) on failure.
    static Form Load(const QString &path);
    // Written atomically (a crash never leaves half a form).
    void Save(const QString &path) const;
};

} // namespace host
