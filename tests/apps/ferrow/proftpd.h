// SPDX-License-Identifier: Apache-2.0
#pragma once

// proftpd with mod_digest (HASH, XSHA256, XSHA1, XMD5, XCRC in FEAT) for the
// --verify tests, run from the private copy that ./run unpacks into the
// build folder with the libraries it links (Debian allows one FTP server
// package installed, and that is vsftpd). It runs in the foreground on a
// loopback port with a configuration written here: one user from a file of
// its own, its password random, its files owned by nobody, its root its
// chroot. Root only: without root, or without the copy, start() says so and
// the test is skipped.

#include "privateserver.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>

namespace proftpd {

class Server : public privateserver::Daemon
{
public:
    Server()
        : Daemon(QStringLiteral("ferrowsum"))
    { }

    // Empty when running; otherwise why not. skipped(): it cannot run here.
    QString start()
    {
        const QString base = QStringLiteral(FERROW_PRIVATE_SERVERS "/proftpd");
        const QString daemon = base + QStringLiteral("/usr/sbin/proftpd");
        const QString modules = base + QStringLiteral("/usr/lib/proftpd");
        if (::geteuid() != 0)
            return skip(QStringLiteral("proftpd needs root (a chroot and its user's uid)"));
        if (!QFile::exists(daemon) || !QFile::exists(modules + QStringLiteral("/mod_digest.so")))
            return skip(QStringLiteral("no private proftpd with mod_digest at %1 (./run test "
                                       "unpacks it)")
                            .arg(base));
        if (const QString why = makeRoot(); !why.isEmpty())
            return why;
        m_password = QString::number(QRandomGenerator::system()->generate64(), 36);
        QProcess crypt;
        crypt.start(QStringLiteral("openssl"),
            {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")});
        crypt.write(m_password.toUtf8() + '\n');
        crypt.closeWriteChannel();
        if (!crypt.waitForFinished(10000) || crypt.exitCode() != 0)
            return QStringLiteral("openssl passwd failed: ") + crypt.errorString();
        const QByteArray hash = crypt.readAllStandardOutput().trimmed();
        // proftpd refuses a user file others may read.
        if (!write(QStringLiteral("passwd"),
                user().toUtf8() + ':' + hash + ":65534:65534::" + QFile::encodeName(root())
                    + ":/bin/sh\n",
                QFile::ReadOwner | QFile::WriteOwner)
            || !write(QStringLiteral("group"), "nogroup:x:65534:\n",
                QFile::ReadOwner | QFile::WriteOwner))
            return QStringLiteral("cannot write the user files");
        pickPort();
        const QByteArray dir = QFile::encodeName(m_dir.path());
        const QByteArray config = "ServerType standalone\n"
                                  "ServerName \"ferrow tests\"\n"
                                  "DefaultAddress 127.0.0.1\n"
                                  "Port "
            + QByteArray::number(m_port)
            + "\n"
              "UseIPv6 off\n"
              "User nobody\n"
              "Group nogroup\n"
              "ModulePath "
            + QFile::encodeName(modules)
            + "\n"
              "LoadModule mod_digest.c\n"
              "ScoreboardFile "
            + dir
            + "/scoreboard\n"
              "PidFile "
            + dir
            + "/pid\n"
              "DelayTable none\n"
              "WtmpLog off\n"
              "UseReverseDNS off\n"
              "AuthOrder mod_auth_file.c\n"
              "AuthUserFile "
            + dir
            + "/passwd\n"
              "AuthGroupFile "
            + dir
            + "/group\n"
              "RequireValidShell off\n"
              "DefaultRoot ~\n"
              "SystemLog "
            + dir
            + "/system.log\n"
              "TransferLog none\n"
              "MaxInstances 30\n"
              "<Directory />\n"
              "  AllowOverwrite on\n"
              "  AllowStoreRestart on\n"
              "</Directory>\n"
              "DigestEngine on\n"
              "DigestAlgorithms all\n";
        if (!write(QStringLiteral("proftpd.conf"), config, QFile::ReadOwner | QFile::WriteOwner))
            return QStringLiteral("cannot write the configuration");
        // The libraries ./run unpacked beside it, for those the machine lacks.
        QStringList libraries;
        for (const QString &sub :
            QDir(base + QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-gnu")}))
            libraries << base + QStringLiteral("/usr/lib/") + sub;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraries.join(QLatin1Char(':')));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // -n in the foreground, -q quietly, -c this configuration.
        m_process.start(daemon,
            {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-c"),
                m_dir.filePath(QStringLiteral("proftpd.conf"))});
        if (!m_process.waitForStarted(10000))
            return QStringLiteral("cannot run proftpd: ") + m_process.errorString();
        if (greets())
            return QString();
        QFile log(m_dir.filePath(QStringLiteral("system.log")));
        log.open(QIODevice::ReadOnly);
        return QStringLiteral("proftpd did not greet: ")
            + QString::fromLocal8Bit(m_process.readAll()) + QString::fromLocal8Bit(log.readAll());
    }

    // A file in the root as the server's user owns it.
    bool put(const QString &path, const QByteArray &bytes) const
    {
        const QString full = root() + path;
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            return false;
        f.close();
        return ::chown(QFile::encodeName(full).constData(), 65534, 65534) == 0;
    }

private:
    bool write(const QString &name, const QByteArray &bytes, QFile::Permissions permissions)
    {
        QFile f(m_dir.filePath(name));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size()
            && f.setPermissions(permissions);
    }
};

} // namespace proftpd
