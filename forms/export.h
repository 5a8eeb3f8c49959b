// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QtCore/qglobal.h>

#if defined(FORMS_BUILDING)
#define FORMS_EXPORT Q_DECL_EXPORT
#else
#define FORMS_EXPORT Q_DECL_IMPORT
#endif
