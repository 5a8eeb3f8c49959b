// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ferrow client run as a process while the test's own event loop goes on
// (for servers that live in the test process), with the environment a test
// asks for.

#include "fixtures/realservers.h"
#include "fixtures/scriptedftpserver.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>

namespace clirun {

// What the program wrote to stderr, without the notice AddressSanitizer
// prints once in a process that switches stacks (its tasks do): under
// ./run sanitize the program's own lines are what the tests read.
inline QString ProgramErrors(const QByteArray &bytes)
{
    QString text = QString::fromLocal8Bit(bytes);
    static const QRegularExpression notice(
        QStringLiteral(
            "^==\\d+==WARNING: ASan doesn't fully support makecontext/swapcontext[^\\n]*\\n"),
        QRegularExpression::MultilineOption);
    return text.remove(notice);
}

struct Result
{
    int exitCode = -1; // -1 when the client did not exit by itself
    QString err;
    QString out;
    QByteArray outBytes; // standard output as it came
};

struct Run
{
    QString program = QStringLiteral(FERROW_CLI_PATH);
    QStringList args;
    QString password; // FERROW_PASSWORD; a null string sets none
    QString workDir; // the working folder, and HOME unless env names one
    QHash<QString, QString> env; // set for the client; a null value removes the variable
    std::function<void(QProcess &)> whileRunning;
    std::function<void()> inChild; // in the child before it starts the client (limits)
    int timeoutMs = 170000;
    QString stdinFile; // standard input from this file; empty: the null device
};

// The numbers that end the lines of a server's fault log starting with
// `word` ("REST", "CUT", ...), in order.
inline QList<qint64> LogNumbers(const QString &log, const QString &word)
{
    QList<qint64> out;
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (!parts.isEmpty() && parts[0] == word.toLatin1())
            out << parts.last().toLongLong();
    }
    return out;
}

inline QString Url(const fixtures::RealFtpServer &s, const QString &path)
{
    return QStringLiteral("ftp://%1@%2:%3%4").arg(s.user(), s.host()).arg(s.port()).arg(path);
}

inline Result RunCliProgram(const Run &run)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The client picks its own platform and event dispatcher, as for a user.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("FERROW_PASSWORD"));
    if (!run.password.isNull())
        env.insert(QStringLiteral("FERROW_PASSWORD"), run.password);
    env.insert(QStringLiteral("HOME"), run.workDir);
    for (auto it = run.env.cbegin(); it != run.env.cend(); ++it) {
        if (it.value().isNull())
            env.remove(it.key());
        else
            env.insert(it.key(), it.value());
    }
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(run.workDir);
    p.setStandardInputFile(run.stdinFile.isEmpty() ? QProcess::nullDevice() : run.stdinFile);
    if (run.inChild)
        p.setChildProcessModifier(run.inChild);
    p.start(run.program, run.args);
    p.waitForStarted();
    if (run.whileRunning)
        run.whileRunning(p);
    fixtures::PumpUntil([&] { return p.state() == QProcess::NotRunning; }, run.timeoutMs);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    Result r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = ProgramErrors(p.readAllStandardError());
    r.outBytes = p.readAllStandardOutput();
    r.out = QString::fromLocal8Bit(r.outBytes);
    return r;
}

} // namespace clirun
