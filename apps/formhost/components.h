// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "host/registry.h"

#include <QLibrary>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace formhost {

// The component libraries this host uses, loaded by path and reached only
// through their registration exports.
//
// Each is looked for in the folders of FERROW_COMPONENT_PATH (separated by
// ':'), then in ../lib beside the program's bin folder, then beside the
// program itself.
class ComponentLibraries
{
public:
    ComponentLibraries();
    ~ComponentLibraries();

    // Loads and registers Ferrow and Lumetra. False with a message saying
    // which library failed, and where it was looked for.
    bool Load(QString *error);

    // Classes of the loaded libraries, in their type libraries' order.
    QStringList Classes() const;
    // "control", "propertypage" or empty for an unknown class.
    QString KindOf(const QString &className) const;
    // The property page class of the library that holds className, or empty.
    QString PageOf(const QString &className) const;
    // Recorded property names of a class, in declaration order.
    QStringList PropertiesOf(const QString &className) const;
    // Paths of the loaded library files.
    QStringList Paths() const;

    // A new instance through the exports of its library; nullptr with a
    // message when it cannot be made.
    QObject *Create(const QString &className, QString *error) const;

private:
    struct Library;
    std::vector<std::unique_ptr<Library>> m_libraries;
    const Library *libraryOf(const QString &className) const;
};

} // namespace formhost
