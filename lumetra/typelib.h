// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "lumetra/export.h"

#include "host/registry.h"

namespace lumetra {

// Type information of the Lumetra library: the `ProgressDisplay` class with
// the members of `_ProgressDisplay` in declaration order, no events, and a
// factory that creates a ProgressDisplay.
LUMETRA_EXPORT host::TypeLibraryInfo LumetraTypeLibrary();

} // namespace lumetra
