// SPDX-License-Identifier: Apache-2.0
// Writes the client's man page and its bash and zsh completions from the
// option and command tables, so that they never drift from the parser.
//   ferrow-docgen man|bash|zsh
#include "optiondocs.h"
#include "options.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const char *what = argc == 2 ? argv[1] : "";
    QString text;
    if (std::strcmp(what, "man") == 0)
        text = cli::ManPage();
    else if (std::strcmp(what, "bash") == 0)
        text = cli::BashCompletion();
    else if (std::strcmp(what, "zsh") == 0)
        text = cli::ZshCompletion();
    else {
        std::fprintf(stderr, "usage: ferrow-docgen man|bash|zsh\n");
        return 2;
    }
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    return 0;
}
