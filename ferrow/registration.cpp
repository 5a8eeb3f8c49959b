// SPDX-License-Identifier: Apache-2.0
// The library's registration entry points, handed on to the host's class
// registry with the type library of Ferrow.
#include "ferrow/typelib.h"

HOST_COMPONENT_LIBRARY_EXPORTS(ferrow::FerrowTypeLibrary)
