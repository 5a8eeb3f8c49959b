// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the private FTP servers of the tests (proftpd.h, pureftpd.h) share: a
// daemon run from the copy ./run unpacks into the build folder, a root in a
// temporary folder owned by nobody, a free loopback port, and the wait for
// its greeting.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <unistd.h>
#include <utility>

namespace privateserver {

class Daemon
{
public:
    explicit Daemon(QString user)
        : m_user(std::move(user))
    { }
    ~Daemon()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }

    bool skipped() const { return m_skipped; }
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    QString root() const { return m_dir.filePath(QStringLiteral("root")); }
    QString url(const QString &path) const
    {
        return QStringLiteral("ftp://%1@127.0.0.1:%2%3").arg(user()).arg(m_port).arg(path);
    }

protected:
    // Makes the root, owned by nobody and reachable by it through the
    // temporary folder. Empty when done; otherwise why not.
    QString makeRoot()
    {
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther);
        QDir(m_dir.path()).mkdir(QStringLiteral("root"));
        if (::chown(QFile::encodeName(root()).constData(), 65534, 65534) != 0)
            return QStringLiteral("cannot give the root to nobody");
        return QString();
    }

    // Picks a loopback port nothing listens on, for the daemon.
    void pickPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
    }

    // True once the started daemon greets on the port; false if it does not
    // within some seconds or ends first.
    bool greets()
    {
        for (int i = 0; i < 100; ++i) {
            QTcpSocket probeClient;
            probeClient.connectToHost(QHostAddress::LocalHost, m_port);
            if (probeClient.waitForConnected(200) && probeClient.waitForReadyRead(2000)
                && probeClient.readLine().startsWith("220"))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                break;
            QThread::msleep(50);
        }
        return false;
    }

    QString skip(const QString &why)
    {
        m_skipped = true;
        return why;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_password;
    int m_port = 0;

private:
    QString m_user;
    bool m_skipped = false;
};

} // namespace privateserver
