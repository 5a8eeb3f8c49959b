// SPDX-License-Identifier: Apache-2.0
#pragma once

// The man page and the shell completions, made from the option and command
// tables (options.h).

#include <QString>

namespace cli {

QString ManPage(); // ferrow.1, in man(7) macros
QString BashCompletion(); // for bash-completion: complete -F _ferrow ferrow
QString ZshCompletion(); // #compdef ferrow

} // namespace cli
