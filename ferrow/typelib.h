// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "ferrow/export.h"

#include "host/registry.h"

namespace ferrow {

// Type information of the Ferrow library: the `engine` class with the members
// of `_engine` and the events of `__engine`, in declaration order, and a
// factory that creates an engine.
FERROW_EXPORT host::TypeLibraryInfo FerrowTypeLibrary();

} // namespace ferrow
