// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a data socket is for. Private to the library: not installed.

#include "ferrow/core/export.h"

#include <QString>

namespace ferrow {

// What a data socket is for, kept by the engine as it tags the socket: the
// handlers read it here, never out of the tag's text.
struct DataRole
{
    enum Kind { None, Receiver, Sender, Lister };
    Kind kind = None;
    qint16 file = 0; // the local file's number
    qint64 bytes = 0; // the size the transfer moves (a listing: none)
};
// The tag the control's socket array shows for a role.
FERROW_CORE_EXPORT QString RoleTagText(const DataRole &role);

} // namespace ferrow
