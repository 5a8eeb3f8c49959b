// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the URL parser and the forms of a name: a URL is refused
// with a reason or taken apart into a host, a port of 1-65535 and a path
// without control characters, its pattern (when there is one) the file name
// with escapes; any bytes have a wire, terminal and local form.
#include "fuzzcheck.h"

#include "ftpurl.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace {

bool HasControl(const QByteArray &bytes)
{
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

// A character the terminal would obey or hide: C0, DEL, C1, or an invisible
// format character. The shown form of a name escapes them, its local form
// keeps them.
bool HasControl(const QString &text)
{
    for (const char32_t u : text.toUcs4()) {
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029
            || QChar::category(u) == QChar::Other_Format)
            return true;
    }
    return false;
}

// The pattern without its escapes: the bytes it matches literally.
QByteArray Unescaped(const QByteArray &pattern)
{
    QByteArray plain;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size())
            ++i;
        plain += pattern[i];
    }
    return plain;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const cli::ParsedUrl parsed = cli::ParseFtpUrl(QString::fromUtf8(bytes));
    if (parsed.url) {
        FUZZ_CHECK(parsed.error.isEmpty());
        FUZZ_CHECK(!parsed.url->host.isEmpty());
        FUZZ_CHECK(parsed.url->port >= 1 && parsed.url->port <= 65535);
        FUZZ_CHECK(!HasControl(parsed.url->directory) && !HasControl(parsed.url->fileName));
        FUZZ_CHECK(!parsed.url->fileName.contains('/'));
        FUZZ_CHECK(parsed.url->pattern.isEmpty()
            || Unescaped(parsed.url->pattern) == parsed.url->fileName);
        (void)parsed.url->serverKey();
        (void)cli::AbsoluteDirectory(
            QStringLiteral("/home/me"), QString::fromUtf8(parsed.url->directory));
    } else {
        FUZZ_CHECK(!parsed.error.isEmpty());
    }

    FUZZ_CHECK(cli::WireText(bytes).size() == bytes.size());
    const QString shown = cli::ShownName(bytes);
    FUZZ_CHECK(shown.size() <= 4 * bytes.size());
    if (const auto local = cli::LocalName(bytes); local && !HasControl(*local))
        FUZZ_CHECK(*local == shown);
    return 0;
}
