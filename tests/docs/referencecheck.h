// SPDX-License-Identifier: Apache-2.0
#pragma once

// The check that keeps the API reference (docs/reference/) complete: every
// public member of a class, taken from its type library, its meta-object
// and the public part of its header, has an entry; no entry names a member
// that is not there; the type library's id and kind are stated right; and a
// member beyond the class's first interface is marked as added.

#include "host/registry.h"

#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace docscheck {

// What one class offers, gathered from its sources.
struct ClassSurface
{
    QString name; // "engine"; its page is docs/reference/<name>.md
    QList<host::MemberInfo> members; // the type library's members, ids from 1
    QList<host::MemberInfo> events; // the type library's events
    int firstMembers = 0; // members of the first interface: later ids are added ones
    int firstEvents = 0;
    QStringList others; // public members that have no dispatch id
    QSet<QString> allowed; // names an entry may hold beyond those (protected overrides)
    // Each entry (but a signal's, an event's, an enum's) says in its first
    // paragraph whether the member throws.
    bool throwsStated = false;
};

// Names of the public members a class header declares (public: and
// signals: and public slots: sections; a SetX folded into X, constructors
// left out), and of its protected ones in Protected.
QStringList HeaderMembers(
    const QString &headerText, const QString &className, QStringList *Protected = nullptr);
// Names a header declares at the level of its namespaces: types, constants
// and free functions, and "Type::function" for the public functions of its
// classes and structs (fields are described in their type's entry).
QStringList NamespaceMembers(const QString &headerText);
// Methods, signals, properties and enums the class itself adds to its meta-object.
QStringList MetaMembers(const QMetaObject &meta);
// What is wrong with Markdown as the reference of Surface, one line each,
// naming the member; empty when nothing is.
QStringList ReferenceProblems(const ClassSurface &Surface, const QString &Markdown);

} // namespace docscheck
