// SPDX-License-Identifier: Apache-2.0
#pragma once

// pure-ftpd (MLSD, MFMT) for the tree tests, run from the private copy that
// ./run unpacks into the build folder (Debian allows one FTP server package
// installed, and that is vsftpd). One virtual user, its password random, its
// files owned by nobody; a root that is the user's chroot. Root only: without
// root, or without the copy, start() says so and the test is skipped.

#include "fixtures/scriptedftpserver.h"
#include "privateserver.h"

#include <QRandomGenerator>

namespace pureftpd {

class Server : public privateserver::Daemon
{
public:
    Server()
        : Daemon(QStringLiteral("ferrowtree"))
    { }

    // Empty when running; otherwise why not. skipped(): it cannot run here.
    QString start()
    {
        const QString base = QStringLiteral(FERROW_PRIVATE_SERVERS "/pure-ftpd");
        const QString daemon = base + QStringLiteral("/usr/sbin/pure-ftpd");
        const QString pw = base + QStringLiteral("/usr/bin/pure-pw");
        if (::geteuid() != 0)
            return skip(QStringLiteral("pure-ftpd needs root (a chroot and its user's uid)"));
        if (!QFile::exists(daemon) || !QFile::exists(pw))
            return skip(
                QStringLiteral("no private pure-ftpd at %1 (./run test unpacks it)").arg(base));
        if (const QString why = makeRoot(); !why.isEmpty())
            return why;
        m_password = QString::number(QRandomGenerator::system()->generate64(), 36);
        QProcess add;
        add.start(pw,
            {QStringLiteral("useradd"), user(), QStringLiteral("-u"), QStringLiteral("65534"),
                QStringLiteral("-g"), QStringLiteral("65534"), QStringLiteral("-d"), root(),
                QStringLiteral("-f"), m_dir.filePath(QStringLiteral("passwd")),
                QStringLiteral("-m"), QStringLiteral("-F"), db()});
        add.write((m_password + QLatin1Char('\n') + m_password + QLatin1Char('\n')).toUtf8());
        add.closeWriteChannel();
        if (!add.waitForFinished(10000) || add.exitCode() != 0 || !QFile::exists(db()))
            return QStringLiteral("pure-pw failed: ") + QString::fromLocal8Bit(add.readAll());
        pickPort();
        // -A chroot, -E no anonymous, -j make the home, -H no name look-ups,
        // -u 1 uids from 1 up (nobody's is high anyway).
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(daemon,
            {QStringLiteral("-S"), QStringLiteral("127.0.0.1,%1").arg(m_port), QStringLiteral("-l"),
                QStringLiteral("puredb:") + db(), QStringLiteral("-A"), QStringLiteral("-E"),
                QStringLiteral("-j"), QStringLiteral("-H"), QStringLiteral("-u"),
                QStringLiteral("1")});
        if (!m_process.waitForStarted(10000))
            return QStringLiteral("cannot run pure-ftpd: ") + m_process.errorString();
        if (greets())
            return QString();
        return QStringLiteral("pure-ftpd did not greet: ")
            + QString::fromLocal8Bit(m_process.readAll());
    }

private:
    QString db() const { return m_dir.filePath(QStringLiteral("users.pdb")); }
};

} // namespace pureftpd
