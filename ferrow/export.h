// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QtCore/qglobal.h>

#if defined(FERROW_BUILDING)
#define FERROW_EXPORT Q_DECL_EXPORT
#else
#define FERROW_EXPORT Q_DECL_IMPORT
#endif
