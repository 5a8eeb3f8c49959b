// SPDX-License-Identifier: Apache-2.0
#pragma once

// A small hostile server for the client's tests: it logs anyone in and
// answers every other command with what a function of the line gives.

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// A server that logs anyone in and answers every other command with what
// `answer` gives for its line (a whole reply, CR LF included).
class AnsweringServer
{
public:
    explicit AnsweringServer(std::function<QByteArray(const QByteArray &)> answer)
        : m_answer(std::move(answer))
    {
        m_listener.listen(QHostAddress::LocalHost);
        QObject::connect(&m_listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = m_listener.nextPendingConnection()) {
                s->write("220 ready\r\n");
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    while (s->canReadLine())
                        s->write(replyTo(s->readLine().trimmed()));
                });
            }
        });
    }
    quint16 port() const { return m_listener.serverPort(); }

private:
    QByteArray replyTo(const QByteArray &line)
    {
        const QByteArray verb = line.split(' ').first().toUpper();
        if (verb == "USER")
            return "331 password please\r\n";
        if (verb == "PASS")
            return "230 logged in\r\n";
        if (verb == "PWD")
            return "257 \"/\" is the folder\r\n";
        if (verb == "QUIT")
            return "221 bye\r\n";
        return m_answer(line);
    }

    QTcpServer m_listener;
    std::function<QByteArray(const QByteArray &)> m_answer;
};
