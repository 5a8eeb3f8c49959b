// SPDX-License-Identifier: Apache-2.0
#pragma once

// Calls on a component's members by name, for a host that knows the
// component only by its class name.

#include "host/runtimeerror.h"

#include <QByteArray>
#include <QMetaMethod>
#include <QObject>
#include <type_traits>

namespace formhost {

// Calls the method with exactly this signature ("GetFile(QString&,QString&,
// QString&,bool&)"), passing each argument by address so that by-reference
// parameters change the caller's variables. A run-time error the method
// raises passes on to the caller; a missing method or another result type
// raises one of its own.
template<class R, class... A> R CallByName(QObject *object, const char *signature, A &...args)
{
    constexpr int ErrNoSuchMember = 438;
    const QMetaObject *meta = object->metaObject();
    const QByteArray normal = QMetaObject::normalizedSignature(signature);
    const int index = meta->indexOfMethod(normal.constData());
    if (index < 0) {
        throw host::RuntimeError(ErrNoSuchMember,
            QStringLiteral("Object doesn't support this property or method: %1")
                .arg(QString::fromLatin1(normal)));
    }
    const QMetaMethod method = meta->method(index);
    if constexpr (std::is_void_v<R>) {
        if (method.returnMetaType().id() != QMetaType::Void)
            throw host::RuntimeError(host::ErrTypeMismatch, QStringLiteral("Type mismatch"));
        void *argv[] = {nullptr, static_cast<void *>(&args)...};
        // The object's own meta-call, so that nothing of Qt's lies between
        // a run-time error raised by the method and our caller.
        object->qt_metacall(QMetaObject::InvokeMetaMethod, index, argv);
    } else {
        if (method.returnMetaType() != QMetaType::fromType<R>())
            throw host::RuntimeError(host::ErrTypeMismatch, QStringLiteral("Type mismatch"));
        R result {};
        void *argv[] = {&result, static_cast<void *>(&args)...};
        object->qt_metacall(QMetaObject::InvokeMetaMethod, index, argv);
        return result;
    }
}

} // namespace formhost
