// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the data connection commands' arguments and replies: a
// reply gives a port of 1-65535 or 0, never more, and what PORT, PASV and
// EPSV carry reads back as the port it was made from.
#include "fuzzcheck.h"

#include "ferrow/core/dataarguments.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString reply
        = QString::fromLatin1(reinterpret_cast<const char *>(data), qsizetype(size));
    const qint32 epsv = ferrow::EpsvReplyPort(reply);
    const qint32 pasv = ferrow::PasvReplyPort(reply);
    FUZZ_CHECK(epsv >= 0 && epsv <= 65535);
    FUZZ_CHECK(pasv >= 0 && pasv <= 65535);

    if (size < 6)
        return 0;
    // Four bytes of an IPv4 address and a port from the next two.
    const qint32 port = (qint32(data[4]) << 8) | data[5];
    const QString ip = QHostAddress(
        quint32(data[0]) << 24 | quint32(data[1]) << 16 | quint32(data[2]) << 8 | quint32(data[3]))
                           .toString();
    const QString portArgument = ferrow::PortArgumentFor(ip, port);
    FUZZ_CHECK(portArgument.split(QLatin1Char(',')).size() == 6);
    if (port >= 1) {
        FUZZ_CHECK(ferrow::PasvReplyPort(QStringLiteral("227 Entering Passive Mode (")
                       + portArgument + QLatin1Char(')'))
            == port);
        FUZZ_CHECK(ferrow::EpsvReplyPort(QStringLiteral("229 Extended Passive Mode (|||")
                       + QString::number(port) + QStringLiteral("|)"))
            == port);
    }

    // The rest as an address of either family, as EPRT announces it.
    const QString address
        = QString::fromLatin1(reinterpret_cast<const char *>(data + 6), qsizetype(size - 6));
    const QString eprt = ferrow::EprtArgumentFor(address, port);
    FUZZ_CHECK(eprt.startsWith(QLatin1Char('|')) && eprt.endsWith(QLatin1Char('|')));
    return 0;
}
