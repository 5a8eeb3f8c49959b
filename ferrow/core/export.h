// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QtCore/qglobal.h>

#if defined(FERROW_CORE_BUILDING)
// Taken while building the library itself, so marked classes are exported.
#define FERROW_CORE_EXPORT Q_DECL_EXPORT
#else
// Code using the library imports those same symbols.
#define FERROW_CORE_EXPORT Q_DECL_IMPORT
#endif
