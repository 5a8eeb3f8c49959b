// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QtCore/qglobal.h>

#if defined(LUMETRA_BUILDING)
#define LUMETRA_EXPORT Q_DECL_EXPORT
#else
// Code built without LUMETRA_BUILDING takes these symbols from the library.
#define LUMETRA_EXPORT Q_DECL_IMPORT
#endif
