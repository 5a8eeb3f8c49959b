// SPDX-License-Identifier: Apache-2.0
#include "host/runtimeerror.h"

namespace host {

// Builds the full message once, so what() can stay noexcept and return a pointer into stored text.
RuntimeError::RuntimeError(int number, const QString &description)
    : m_number(number)
    , m_description(description)
    , m_what(QStringLiteral("Run-time error %1: %2").arg(number).arg(description).toStdString())
{ }

} // namespace host
