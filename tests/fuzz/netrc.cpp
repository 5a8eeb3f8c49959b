// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the .netrc reader: any text gives no entry or the entry of
// the login asked for. The input is the file's text, then after a NUL the
// machine, then after another the login.
#include "fuzzcheck.h"

#include "netrc.h"

#include <QByteArray>
#include <QList>
#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts
        = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\0');
    const QString text = QString::fromUtf8(parts.value(0));
    const QString machine = QString::fromUtf8(parts.value(1));
    const QString login = QString::fromUtf8(parts.value(2));

    const auto any = cli::FindNetrcEntry(text, machine);
    const auto entry = cli::FindNetrcEntry(text, machine, login);
    if (entry && !login.isEmpty())
        FUZZ_CHECK(entry->login == login);
    // An entry for a given login is one that exists with no login asked.
    if (entry)
        FUZZ_CHECK(any.has_value());
    return 0;
}
