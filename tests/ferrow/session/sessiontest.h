// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the Session suites share: waiting for a job with a bound, a result
// as text for failure messages, and a session logged in to a scripted server.

#include "ferrow/core/job.h"
#include "ferrow/core/session.h"

#include "fixtures/scriptedftpserver.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <sstream>

namespace ferrow {

// GoogleTest names kinds in its messages instead of printing their numbers.
inline void PrintTo(FailureKind kind, std::ostream *os)
{
    static const char *const names[] = {"None", "LocalFile", "Network", "TimedOut", "Tls", "Login",
        "Protocol", "ServerRefusal", "Cancelled", "InvalidArgument", "Unreachable"};
    const int k = int(kind);
    if (k >= 0 && k < int(std::size(names)))
        *os << names[k];
    else
        *os << "FailureKind(" << k << ")";
}

} // namespace ferrow

namespace sessiontest {

// Pumps events until the job has finished or timeoutMs passed (a job that
// hangs fails the test instead of hanging it); true when it finished.
inline bool Finish(ferrow::Job *job, int timeoutMs = 15000)
{
    return job && fixtures::PumpUntil([job] { return job->isFinished(); }, timeoutMs);
}

// Finished and succeeded.
inline bool Succeeds(ferrow::Job *job, int timeoutMs = 15000)
{
    return Finish(job, timeoutMs) && job->result().ok();
}

inline std::string Describe(const ferrow::Result &r)
{
    std::ostringstream os;
    ferrow::PrintTo(r.kind, &os);
    os << " code " << r.code << " command \"" << r.command.toStdString() << "\" text \""
       << r.text.toStdString() << "\" reply \"" << r.reply.trimmed().toStdString() << '"';
    return os.str();
}

inline std::string Describe(const ferrow::Job *job)
{
    if (!job)
        return "no job";
    if (!job->isFinished())
        return "still running";
    return Describe(job->result());
}

inline QByteArray EpsvReply(quint16 port)
{
    return "229 Entering Extended Passive Mode (|||" + QByteArray::number(port) + "|)";
}

inline const QString ScriptUser = QStringLiteral("alice");
inline const QString ScriptPassword = QStringLiteral("secret");

// A passive session set up for one scripted server, whose script begins with
// the greeting and the login unless told otherwise. Names are Latin-1, so no
// FEAT follows the login.
struct Scripted
{
    fixtures::ScriptedFtpServer server;
    ferrow::Session session;
    QTemporaryDir dir;

    explicit Scripted(bool scriptLogin = true, int timeoutMs = 10000)
    {
        if (scriptLogin)
            server.login(ScriptUser, ScriptPassword);
        session.setHost(server.host());
        session.setPort(server.port());
        session.setUser(ScriptUser);
        session.setPassword(ScriptPassword);
        session.setNames(ferrow::Session::Names::Latin1);
        session.setTimeout(timeoutMs);
    }
    bool connect() { return Succeeds(session.connectToHost()); }
    QString path(const QString &name) const { return dir.filePath(name); }
};

} // namespace sessiontest
