// SPDX-License-Identifier: Apache-2.0
#pragma once

// One logged-in control connection of the client: the session's calls and
// what the client watches of them, the login with its password cache, and the
// login folder that relative URLs start from.

#include "ftpurl.h"
#include "options.h"
#include "outcome.h"

#include "remote.h"

#include <QString>

namespace cli {

class Session
{
public:
    // id numbers the connections of a server in verbose output with -j.
    Session(const FtpUrl &url, const Options &options, int id);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Remote &engine() { return m_remote; }
    bool usable() const { return m_loggedIn && !m_gone; }
    // The server took the login on this connection.
    bool answered() const { return m_answered; }
    void markGone() { m_gone = true; }

    // Connects and logs in.
    Outcome open();

    // Before each operation: what it sees of the server's refusals and progress.
    void beginOperation();
    bool uploadBegan() const { return m_uploadBegan; }
    qint64 lastTotal() const { return m_toGet; }
    qint64 lastDone() const { return m_done; }
    // Bytes the progress events of this operation counted as moved.
    qint64 movedBytes() const { return m_moved; }

    // The engine's failure, with the server's words when it refused.
    Outcome failure();
    // The failure of a command the client sent itself through Execute (sent:
    // what Execute returned): the reply's code and text, or why none came.
    Outcome ownFailure(bool sent, const QString &reply, const QString &command);

    // The directory in wire form: the login folder as the server named it,
    // joined with the URL's bytes.
    QString absolute(const QByteArray &directory) const;
    // The URL's file as SIZE and the like name it.
    QString remotePath(const FtpUrl &url) const;
    // SIZE as the server answers it, in 64 bits; -1 when it does not.
    qint64 remoteSize(const FtpUrl &url);

    // The folder the server is in, as the last transfer there named it;
    // empty when not known (any CWD or CDUP sent clears it). A transfer from
    // or to the same folder sends no CWD.
    QString currentFolder;
    QString hashAlgorithm; // --verify: what OPTS HASH chose on this connection

private:
    static QString parsePwd(const QString &reply);

    FtpUrl m_url;
    const Options &m_options;
    Remote m_remote;
    bool m_loggedIn = false;
    bool m_gone = false;
    QString m_home;
    QString m_refusal;
    QString m_refusalVerb; // the command m_refusal answered
    QString m_lastVerb; // of the line sent last
    bool m_answered = false;
    bool m_uploadBegan = false;
    qint64 m_toGet = 0;
    qint64 m_done = 0;
    qint64 m_moved = 0;
};

// A remote path from a directory in wire form and a name.
QString JoinRemote(const QString &dir, const QString &name);

} // namespace cli
