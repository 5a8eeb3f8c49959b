// SPDX-License-Identifier: Apache-2.0
#pragma once

// A small FTP server in the test process that serves one file to any number
// of connections at once (passive data connections), as a segmented download
// needs, and misbehaves on demand: a file replaced by another between
// connections, REST answered 350 and the data sent from 0 all the same, a
// RETR cut short once. Every command is logged with its connection's number.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

class RangeServer
{
public:
    struct Version
    {
        QByteArray bytes;
        QByteArray mdtm; // empty: MDTM is refused
    };

    // Answers REST with 350 and sends every RETR from the file's start.
    bool ignoreRest = false;
    // Bytes each RETR of connection `conn` at REST `offset` sends before it
    // closes the data connection with 426; -1: all of them.
    std::function<qint64(int conn, qint64 offset)> cutAfter;
    // Called with each command line before it is answered: a test changes
    // the file here, say.
    std::function<void(int conn, const QByteArray &line)> onCommand;
    // Called when a RETR has sent all it sends (cut or not).
    std::function<void(int conn, qint64 offset, bool cut)> onSent;
    // Added to the size SIZE tells (a file that grew after SIZE, say).
    qint64 sizeShift = 0;
    // The data goes in blocks of this size, paceMs apart (0: as fast as the
    // connection takes them).
    qint64 block = 64 * 1024;
    int paceMs = 0;

    explicit RangeServer(QByteArray name, Version version)
        : m_name(std::move(name))
        , m_version(std::move(version))
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = m_listener.nextPendingConnection())
                accept(s);
        });
    }

    quint16 port() const { return m_listener.serverPort(); }
    QString url() const
    {
        return QStringLiteral("ftp://u@127.0.0.1:%1/%2")
            .arg(port())
            .arg(QString::fromLatin1(m_name));
    }
    void setVersion(Version version) { m_version = std::move(version); }
    const Version &version() const { return m_version; }
    // "conn: line" for every command received, in order.
    const QStringList &log() const { return m_log; }
    QList<qint64> rests() const { return m_rests; }
    int connections() const { return int(m_conns.size()); }
    int retrs() const { return m_retrs; }

private:
    struct Conn
    {
        int number = 0;
        QPointer<QTcpSocket> control;
        std::unique_ptr<QTcpServer> passive;
        QPointer<QTcpSocket> data;
        qint64 rest = 0;
        bool retrPending = false;
        QByteArray payload; // what this RETR sends
        qint64 offset = 0; // its REST
        qint64 sent = 0;
        bool cut = false;
        bool replied = false;
        QByteArray buffer;
    };

    static QByteArray reply(const QByteArray &line) { return line + "\r\n"; }

    void accept(QTcpSocket *s)
    {
        auto c = std::make_shared<Conn>();
        c->number = int(m_conns.size()) + 1;
        c->control = s;
        m_conns.append(c);
        s->write(reply("220 range server ready"));
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, c] {
            while (c->control && c->control->canReadLine())
                command(*c, c->control->readLine().trimmed());
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, [s] { s->deleteLater(); });
    }

    void send(Conn &c, const QByteArray &text)
    {
        if (c.control)
            c.control->write(reply(text));
    }

    void command(Conn &c, const QByteArray &line)
    {
        m_log << QStringLiteral("%1: %2").arg(c.number).arg(QString::fromLatin1(line));
        if (onCommand)
            onCommand(c.number, line);
        const qsizetype space = line.indexOf(' ');
        const QByteArray verb = (space < 0 ? line : line.left(space)).toUpper();
        const QByteArray argument = space < 0 ? QByteArray() : line.mid(space + 1);
        const QByteArray name = argument.mid(argument.lastIndexOf('/') + 1);
        if (verb == "USER")
            send(c, "331 password please");
        else if (verb == "PASS")
            send(c, "230 logged in");
        else if (verb == "PWD")
            send(c, "257 \"/\" is the folder");
        else if (verb == "CWD")
            send(c, "250 ok");
        else if (verb == "TYPE" || verb == "NOOP" || verb == "OPTS")
            send(c, "200 ok");
        else if (verb == "SYST")
            send(c, "215 UNIX Type: L8");
        else if (verb == "FEAT")
            c.control->write(
                "211-Features:\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n EPSV\r\n211 End\r\n");
        else if (verb == "SIZE")
            send(c,
                name == m_name ? "213 " + QByteArray::number(m_version.bytes.size() + sizeShift)
                               : QByteArray("550 no such file"));
        else if (verb == "MDTM")
            send(c,
                name == m_name && !m_version.mdtm.isEmpty() ? "213 " + m_version.mdtm
                                                            : QByteArray("550 no time"));
        else if (verb == "REST") {
            c.rest = argument.toLongLong();
            m_rests << c.rest;
            send(c, "350 restarting at " + argument);
        } else if (verb == "EPSV" || verb == "PASV") {
            openPassive(c);
            const quint16 p = c.passive->serverPort();
            send(c,
                verb == "EPSV"
                    ? "229 Entering Extended Passive Mode (|||" + QByteArray::number(p) + "|)"
                    : "227 Entering Passive Mode (127,0,0,1," + QByteArray::number(p / 256) + ','
                        + QByteArray::number(p % 256) + ')');
        } else if (verb == "RETR") {
            if (name != m_name) {
                send(c, "550 no such file");
                return;
            }
            ++m_retrs;
            c.offset = c.rest;
            c.payload = m_version.bytes.mid(ignoreRest ? 0 : c.rest);
            c.rest = 0;
            const qint64 limit = cutAfter ? cutAfter(c.number, c.offset) : -1;
            c.cut = limit >= 0 && limit < c.payload.size();
            if (c.cut)
                c.payload.truncate(limit);
            c.sent = 0;
            c.replied = false;
            c.retrPending = true;
            send(c, "150 opening data connection");
            startData(c);
        } else if (verb == "QUIT") {
            send(c, "221 bye");
            c.control->disconnectFromHost();
        } else {
            send(c, "502 not here");
        }
    }

    void openPassive(Conn &c)
    {
        c.passive = std::make_unique<QTcpServer>();
        c.passive->listen(QHostAddress::LocalHost);
        Conn *conn = &c;
        QObject::connect(c.passive.get(), &QTcpServer::newConnection, [this, conn] {
            QTcpSocket *d = conn->passive->nextPendingConnection();
            if (!d)
                return;
            conn->data = d;
            QObject::connect(d, &QTcpSocket::bytesWritten, d, [this, conn] { more(*conn); });
            QObject::connect(d, &QTcpSocket::disconnected, d, [this, conn, d] {
                finished(*conn);
                d->deleteLater();
            });
            startData(*conn);
        });
    }

    void startData(Conn &c)
    {
        if (c.retrPending && c.data && c.data->state() == QAbstractSocket::ConnectedState)
            more(c);
    }

    // The next block, once the last is on its way.
    void more(Conn &c)
    {
        if (!c.retrPending || !c.data || c.data->bytesToWrite() > 0)
            return;
        if (c.sent >= c.payload.size()) {
            c.retrPending = false;
            if (onSent)
                onSent(c.number, c.offset, c.cut);
            c.data->disconnectFromHost();
            return;
        }
        auto write = [this, &c] {
            if (!c.data || !c.retrPending)
                return;
            const qint64 n = qMin(block, c.payload.size() - c.sent);
            c.data->write(c.payload.constData() + c.sent, n);
            c.sent += n;
        };
        if (paceMs > 0 && c.sent > 0) {
            QPointer<QTcpSocket> d = c.data;
            QTimer::singleShot(paceMs, d, write);
        } else {
            write();
        }
    }

    // The data connection closed (by either side): the RETR's closing reply.
    void finished(Conn &c)
    {
        if (c.replied)
            return;
        c.replied = true;
        const bool whole = !c.retrPending && !c.cut;
        c.retrPending = false;
        send(c, whole ? "226 Transfer complete" : "426 Connection closed; transfer aborted");
    }

    QByteArray m_name;
    Version m_version;
    QTcpServer m_listener;
    QList<std::shared_ptr<Conn>> m_conns;
    QStringList m_log;
    QList<qint64> m_rests;
    int m_retrs = 0;
};
