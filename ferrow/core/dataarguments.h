// SPDX-License-Identifier: Apache-2.0
#pragma once

// The arguments and replies of the data connection strategies' commands.
// Private to the library: not installed (exported for the tests).

#include "ferrow/core/export.h"

#include <QString>

namespace ferrow {

// PORT argument for a listener on localIP:port ("h1,h2,h3,h4,p1,p2").
FERROW_CORE_EXPORT QString PortArgumentFor(const QString &localIP, qint32 port);
// EPRT argument for a listener on address:port ("|2|::1|5000|").
FERROW_CORE_EXPORT QString EprtArgumentFor(const QString &address, qint32 port);
// The port of a 229 reply ("... (|||5000|)"); 0 when the reply has none in
// that form or it is outside 1-65535.
FERROW_CORE_EXPORT qint32 EpsvReplyPort(const QString &reply);
// The port of a 227 reply ("... (h1,h2,h3,h4,p1,p2)"); 0 when it has no six
// numbers of 0-255 or the port is 0. The address in it is never used.
FERROW_CORE_EXPORT qint32 PasvReplyPort(const QString &reply);

} // namespace ferrow
