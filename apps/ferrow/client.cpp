#include "client.h"

#include "ftpurl.h"
#include "password.h"
#include "progressline.h"

#include "ferrow/engine.h"
#include "host/control.h"
#include "host/runtimeerror.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace cli {

namespace {

void err(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Text the engine took one byte per character, for the terminal. Text with
// a character beyond one byte is no wire text (a host name the user typed
// may be in an engine message) and stays as it is.
QString shown(const QString &wire)
{
    for (QChar c : wire) {
        if (c.unicode() > 0xff)
            return wire;
    }
    return ShownName(wire.toLatin1());
}

QString folded(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

// One logged-in control connection to a server, shared by the URLs of that server.
class Session
{
public:
    Session(const FtpUrl &url, const Options &options)
        : m_url(url)
        , m_options(options)
    {
        m_engine.SetContainer(&m_container);
        m_engine.InitProperties();
        if (options.verbose) {
            QObject::connect(&m_engine, &ferrow::engine::ServerResponse, [](QString &reply) {
                for (const QString &line : reply.split(QLatin1String("\r\n"), Qt::SkipEmptyParts))
                    err(QStringLiteral("< ") + shown(line));
            });
            QObject::connect(&m_engine, &ferrow::engine::CommandSentToServer,
                [](QString &command) { err(QStringLiteral("> ") + shown(command.trimmed())); });
        }
    }

    ~Session()
    {
        if (m_loggedIn)
            m_engine.Disconnect();
        m_engine.Terminate();
    }

    ferrow::engine &engine() { return m_engine; }

    // Connects and logs in; prints the failure and returns false when it cannot.
    bool open()
    {
        const bool anonymous = m_url.user.isEmpty();
        m_engine.SetRemoteHost(m_url.host);
        m_engine.SetRemotePort(m_url.port);
        m_engine.SetPassiveMode(!m_options.active);
        m_engine.SetTlsMode(qint16(m_url.implicitTls ? 2 : m_options.tls ? 1 : 0));
        m_engine.SetTrustedCertificates(m_options.caCert);
        m_engine.SetIgnoreCertificateErrors(m_options.insecure);
        if (m_options.hasTimeout)
            m_engine.SetTimeOut(qint16(m_options.timeoutTicks));
        if (!anonymous) {
            m_engine.SetUserName(m_url.user);
            const auto password = FindPassword(m_url.user, m_url.host);
            if (!password) {
                err(QStringLiteral("ferrow: no password for %1@%2: set FERROW_PASSWORD, add it to "
                                   "~/.netrc, or run on a terminal")
                        .arg(m_url.user, m_url.host));
                return false;
            }
            m_engine.SetPassword(*password);
        }
        if (!m_engine.Connect()) {
            reportEngineFailure();
            return false;
        }
        m_loggedIn = true;
        if (m_options.verbose) {
            for (const QString &line : m_engine.GetTlsDetails().split(QLatin1Char('\n')))
                if (!line.isEmpty())
                    err(QStringLiteral("* TLS ") + line);
        }
        QString pwd = QStringLiteral("PWD");
        QString reply;
        if (m_engine.Execute(pwd, reply))
            m_home = parsePwd(reply);
        return true;
    }

    // The directory in wire form: the login folder as the server named it,
    // joined with the URL's bytes.
    QString absolute(const QByteArray &directory) const
    {
        return AbsoluteDirectory(m_home, WireText(directory));
    }

    void reportEngineFailure()
    {
        err(FailureLine(m_engine.GetLastErrorCode(), shown(m_engine.GetLastErrorString())));
    }

private:
    static QString parsePwd(const QString &reply)
    {
        if (!reply.startsWith(QLatin1String("257")))
            return QString();
        const qsizetype open = reply.indexOf(QLatin1Char('"'));
        if (open < 0)
            return QString();
        QString dir;
        for (qsizetype i = open + 1; i < reply.size(); ++i) {
            if (reply[i] == QLatin1Char('"')) {
                if (i + 1 < reply.size() && reply[i + 1] == QLatin1Char('"')) {
                    dir += QLatin1Char('"');
                    ++i;
                    continue;
                }
                return dir;
            }
            dir += reply[i];
        }
        return QString();
    }

    FtpUrl m_url;
    const Options &m_options;
    host::SimpleContainer m_container;
    ferrow::engine m_engine;
    bool m_loggedIn = false;
    QString m_home;
};

struct Job
{
    FtpUrl url;
    QString local; // get: the local path; put: the local file
};

bool isDir(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

QString joinPath(const QString &dir, const QString &name)
{
    return dir.isEmpty() ? name : QDir(dir).filePath(name);
}

class Runner
{
public:
    explicit Runner(const Options &options)
        : m_options(options)
    { }

    int run()
    {
        QList<Job> jobs;
        if (!planJobs(jobs))
            return ExitUsage;
        // URLs of one server share one connection, in the order first seen.
        QStringList order;
        QHash<QString, QList<Job>> byServer;
        for (const Job &job : jobs) {
            const QString key = job.url.serverKey();
            if (!byServer.contains(key))
                order << key;
            byServer[key].append(job);
        }
        bool allOk = true;
        for (const QString &key : order) {
            const QList<Job> &group = byServer[key];
            m_downloadFolder.clear();
            auto session = std::make_unique<Session>(group.first().url, m_options);
            if (!guarded([&] { return session->open(); }, QString())) {
                allOk = false;
                continue;
            }
            for (const Job &job : group) {
                const QString local = m_options.verb == Verb::Ls ? m_options.output : job.local;
                allOk = guarded([&] { return runJob(*session, job); }, local) && allOk;
            }
        }
        return allOk ? ExitOk : ExitFailed;
    }

private:
    // The engine passes local file and socket errors on as run-time errors:
    // they end that one operation with a message naming the local file.
    template<class Operation> static bool guarded(Operation operation, const QString &local)
    {
        try {
            return operation();
        } catch (const host::RuntimeError &error) {
            QString line
                = QStringLiteral("ferrow: %1 %2").arg(error.number()).arg(error.description());
            if (!local.isEmpty())
                line += QStringLiteral(" (local file %1)").arg(local);
            err(line);
            return false;
        }
    }

    bool usage(const QString &message)
    {
        err(QStringLiteral("ferrow: ") + message);
        err(QStringLiteral("Try 'ferrow --help' for more information."));
        return false;
    }

    bool planJobs(QList<Job> &jobs)
    {
        QList<FtpUrl> urls;
        for (const QString &text : m_options.urls) {
            const ParsedUrl parsed = ParseFtpUrl(text);
            if (!parsed.url)
                return usage(parsed.error);
            urls << *parsed.url;
        }
        switch (m_options.verb) {
        case Verb::Get: {
            const bool several = urls.size() > 1;
            if (several && !m_options.output.isEmpty() && !isDir(m_options.output))
                return usage(
                    QStringLiteral("-o must name an existing folder when several URLs are given"));
            for (const FtpUrl &url : urls) {
                if (url.fileName.isEmpty())
                    return usage(QStringLiteral("get: the URL names no file: ftp://%1/%2/")
                                     .arg(url.host, ShownName(url.directory)));
                QString local = m_options.output;
                if (local.isEmpty() || isDir(local)) {
                    const auto name = LocalName(url.fileName);
                    if (!name)
                        return usage(QStringLiteral("get: the remote name %1 is not valid UTF-8 "
                                                    "and cannot name a local file; give one "
                                                    "with -o")
                                         .arg(ShownName(url.fileName)));
                    local = local.isEmpty() ? *name : joinPath(local, *name);
                }
                jobs << Job {url, local};
            }
            return true;
        }
        case Verb::Put: {
            const FtpUrl &target = urls.first();
            if (m_options.locals.size() > 1 && !target.fileName.isEmpty())
                return usage(QStringLiteral("put: with several files the URL must end in /"));
            for (const QString &local : m_options.locals) {
                if (!QFileInfo(local).isFile())
                    return usage(QStringLiteral("put: no such local file: %1").arg(local));
                FtpUrl url = target;
                if (url.fileName.isEmpty())
                    url.fileName = QFile::encodeName(QFileInfo(local).fileName());
                jobs << Job {url, local};
            }
            return true;
        }
        case Verb::Size:
        case Verb::Rm:
        case Verb::Mv:
            for (const FtpUrl &url : urls) {
                if (url.fileName.isEmpty())
                    return usage(
                        QStringLiteral("the URL names no file: %1").arg(m_options.urls.first()));
                jobs << Job {url, QString()};
            }
            return true;
        case Verb::Ls:
        case Verb::Raw:
            jobs << Job {urls.first(), QString()};
            return true;
        case Verb::None:
            break;
        }
        return usage(QStringLiteral("no command given"));
    }

    bool runJob(Session &s, const Job &job)
    {
        ferrow::engine &e = s.engine();
        QString dir = s.absolute(job.url.directory);
        QString name = WireText(job.url.fileName);
        bool ascii = m_options.ascii;
        switch (m_options.verb) {
        case Verb::Get: {
            QString local = job.local;
            ProgressLine progress(showProgress(), ShownName(job.url.fileName));
            progress.attachReceive(e);
            // A download leaves the server in its folder: the next one from
            // the same folder needs no CWD.
            // Only a file this download wrote is reported as incomplete; one
            // left untouched by an early failure is the user's own.
            const QFileInfo before(local);
            const bool existed = before.exists();
            const QDateTime modified = existed ? before.lastModified() : QDateTime();
            const QString folder = dir;
            QString remoteDir = folder == m_downloadFolder ? QString() : folder;
            const bool ok = e.GetFile(remoteDir, name, local, ascii);
            m_downloadFolder = ok ? folder : QString();
            progress.finish(ok);
            if (!ok) {
                s.reportEngineFailure();
                const QFileInfo after(local);
                if (after.exists() && (!existed || after.lastModified() != modified))
                    err(QStringLiteral("ferrow: %1 is incomplete (%2 bytes kept)")
                            .arg(local)
                            .arg(after.size()));
            }
            return ok;
        }
        case Verb::Put: {
            QString local = job.local;
            ProgressLine progress(showProgress(), ShownName(job.url.fileName));
            progress.attachSend(e);
            const bool ok = e.PutFile(dir, name, local, ascii);
            progress.finish(ok);
            if (!ok)
                s.reportEngineFailure();
            return ok;
        }
        case Verb::Size: {
            const qint32 size = e.GetRemoteFileSize(dir, name);
            QString sizeReply;
            if (size == 0 && !confirmEmpty(s, dir, name, sizeReply)) {
                // A file that is not there leaves no entry in the store; the
                // server's own answer to SIZE says why.
                const QString code = e.GetLastErrorCode();
                if (code.isEmpty() || code == QLatin1String("0"))
                    err(FailureLine(sizeReply.left(3), shown(sizeReply.mid(4))));
                else
                    s.reportEngineFailure();
                return false;
            }
            std::printf("%d\n", size);
            std::fflush(stdout);
            return true;
        }
        case Verb::Rm:
            if (!e.KillFile(dir, name)) {
                s.reportEngineFailure();
                return false;
            }
            return true;
        case Verb::Mv: {
            // Typed on the terminal: UTF-8 on the wire.
            QString newName = WireText(m_options.newName.toUtf8());
            if (!e.Rename(dir, name, newName)) {
                s.reportEngineFailure();
                return false;
            }
            return true;
        }
        case Verb::Ls:
            return list(s, job);
        case Verb::Raw:
            return raw(s);
        case Verb::None:
            break;
        }
        return false;
    }

    // A size of 0 is either an empty file or a failure: SIZE tells which.
    bool confirmEmpty(Session &s, const QString &dir, const QString &name, QString &reply)
    {
        QString command = QStringLiteral("SIZE ") + joinRemote(dir, name);
        return s.engine().Execute(command, reply) && reply.startsWith(QLatin1String("213"));
    }

    static QString joinRemote(const QString &dir, const QString &name)
    {
        if (dir.isEmpty())
            return name;
        return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
    }

    bool changeDirectory(Session &s, const QString &dir)
    {
        QString command = QStringLiteral("CWD ") + dir;
        QString reply;
        const bool sent = s.engine().Execute(command, reply);
        if (sent && reply.startsWith(QLatin1Char('2')))
            return true;
        err(FailureLine(reply.left(3), shown(reply.mid(4))));
        return false;
    }

    bool list(Session &s, const Job &job)
    {
        QByteArray path = job.url.directory;
        if (!job.url.fileName.isEmpty())
            path = path.isEmpty() ? job.url.fileName : path + '/' + job.url.fileName;
        if (!changeDirectory(s, s.absolute(path)))
            return false;
        QString target = m_options.output;
        std::unique_ptr<QTemporaryFile> temp;
        if (target.isEmpty()) {
            temp = std::make_unique<QTemporaryFile>(
                QDir::tempPath() + QStringLiteral("/ferrow-ls-XXXXXX"));
            if (!temp->open()) {
                err(QStringLiteral("ferrow: cannot create a temporary file in %1")
                        .arg(QDir::tempPath()));
                return false;
            }
            target = temp->fileName();
            temp->close();
        }
        if (!s.engine().DirListing(target)) {
            s.reportEngineFailure();
            return false;
        }
        if (temp) {
            QFile in(target);
            if (in.open(QIODevice::ReadOnly)) {
                const QByteArray all = in.readAll();
                std::fwrite(all.constData(), 1, size_t(all.size()), stdout);
                std::fflush(stdout);
            }
        }
        return true;
    }

    bool raw(Session &s)
    {
        // Typed on the terminal: UTF-8 on the wire; the reply's bytes are
        // printed as they came.
        QString command = WireText(m_options.rawCommand.toUtf8());
        QString reply;
        const bool ok = s.engine().Execute(command, reply);
        if (ok) {
            const QByteArray out = reply.toLatin1();
            std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
            if (!reply.endsWith(QLatin1Char('\n')))
                std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        const QChar first = reply.isEmpty() ? QLatin1Char('5') : reply[0];
        if (!ok || first == QLatin1Char('4') || first == QLatin1Char('5')) {
            err(FailureLine(reply.left(3), shown(reply.mid(4))));
            return false;
        }
        return true;
    }

    bool showProgress() const { return !m_options.quiet && isatty(STDERR_FILENO); }

    const Options &m_options;
    QString m_downloadFolder; // where the last download left the server, if it succeeded
};

} // namespace

QString FailureLine(const QString &code, const QString &text)
{
    return QStringLiteral("ferrow: %1 %2").arg(code.trimmed(), folded(text)).trimmed();
}

int RunClient(const Options &options)
{
    if (options.insecure)
        err(QStringLiteral("ferrow: warning: --insecure: server certificates are not verified; "
                           "anyone in the path can read and change the session"));
    return Runner(options).run();
}

} // namespace cli
