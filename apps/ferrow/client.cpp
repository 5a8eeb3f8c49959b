#include "client.h"

#include "ftpurl.h"
#include "password.h"
#include "progressline.h"

#include "jobpolicy.h"

#include "ferrow/engine.h"
#include "host/control.h"
#include "host/runtime.h"
#include "host/runtimeerror.h"
#include "host/tasks.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>

namespace cli {

namespace {

// The total line of parallel transfers is on screen (and ends in no newline).
bool s_totalLineShown = false;

void err(const QString &line)
{
    // A message takes the total line's place; the next tick draws it again.
    if (s_totalLineShown) {
        std::fputs("\r\033[K", stderr);
        s_totalLineShown = false;
    }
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

// SIGINT and SIGTERM reach the event loop through a pipe: the handler only
// writes a byte; the loop then cancels the running transfers. A second signal
// ends the process at once.
class Interrupts
{
public:
    Interrupts()
    {
        if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = &Interrupts::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        // A parent may have started us with them blocked.
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &both, nullptr);
        m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
            char drain[16];
            while (::read(s_pipe[0], drain, sizeof drain) > 0) { }
            if (m_interrupted)
                return;
            m_interrupted = true;
            if (m_onInterrupt)
                m_onInterrupt();
        });
    }
    ~Interrupts()
    {
        m_notifier.reset();
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        if (s_pipe[0] >= 0) {
            ::close(s_pipe[0]);
            ::close(s_pipe[1]);
            s_pipe[0] = s_pipe[1] = -1;
        }
    }
    bool interrupted() const { return m_interrupted; }
    void setHandler(std::function<void()> handler) { m_onInterrupt = std::move(handler); }

private:
    static void onSignal(int)
    {
        if (s_signals > 0)
            ::_exit(130);
        s_signals = 1;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(s_pipe[1], &byte, 1);
    }

    static inline int s_pipe[2] = {-1, -1};
    static inline volatile sig_atomic_t s_signals = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_interrupted = false;
    std::function<void()> m_onInterrupt;
};

// How an operation ended. The failure is read from the engine the moment its
// method returns: the last-error store is shared by every engine of the user,
// and only a pump of the event loop lets another connection write to it.
struct Outcome
{
    bool ok = false;
    QString code;
    QString text;
    QString server; // the server's own words, when it refused
    bool reported = false; // printed already

    static Outcome success()
    {
        Outcome o;
        o.ok = true;
        return o;
    }
    static Outcome failure(const QString &code, const QString &text)
    {
        Outcome o;
        o.code = code;
        o.text = text;
        return o;
    }
};

// One logged-in control connection to a server.
class Session
{
public:
    Session(const FtpUrl &url, const Options &options, int id)
        : m_url(url)
        , m_options(options)
    {
        m_engine.SetContainer(&m_container);
        m_engine.InitProperties();
        const QString mark = options.parallel > 1 ? QStringLiteral("[%1] ").arg(id) : QString();
        QObject::connect(&m_engine, &ferrow::engine::ServerResponse, [this, mark](QString &reply) {
            const QChar first = reply.isEmpty() ? QChar() : reply[0];
            if (first == QLatin1Char('4') || first == QLatin1Char('5'))
                m_refusal = reply;
            if (m_options.verbose) {
                for (const QString &line : reply.split(QLatin1String("\r\n"), Qt::SkipEmptyParts))
                    err(mark + QStringLiteral("< ") + shown(line));
            }
        });
        QObject::connect(
            &m_engine, &ferrow::engine::CommandSentToServer, [this, mark](QString &command) {
                if (command.startsWith(QLatin1String("STOR "))
                    || command.startsWith(QLatin1String("APPE ")))
                    m_uploadBegan = true;
                if (m_options.verbose)
                    err(mark + QStringLiteral("> ") + shown(command.trimmed()));
            });
        QObject::connect(
            &m_engine, &ferrow::engine::ReceiveProgress, [this](qint32 toGet, qint32 &got) {
                m_toGet = toGet;
                m_done = got;
            });
        QObject::connect(
            &m_engine, &ferrow::engine::SendProgress, [this](qint32 &sent, qint32 &total) {
                m_toGet = total;
                m_done = sent;
            });
    }

    ~Session()
    {
        if (m_loggedIn)
            m_engine.Disconnect();
        m_engine.Terminate();
    }

    ferrow::engine &engine() { return m_engine; }
    bool usable() const { return m_loggedIn && !m_gone; }
    void markGone() { m_gone = true; }

    // Before each operation: what it sees of the server's refusals and progress.
    void beginOperation()
    {
        m_refusal.clear();
        m_uploadBegan = false;
        m_toGet = 0;
        m_done = 0;
    }
    bool uploadBegan() const { return m_uploadBegan; }
    qint32 lastTotal() const { return m_toGet; }
    qint32 lastDone() const { return m_done; }

    // The engine's failure, with the server's words when it refused.
    Outcome failure()
    {
        Outcome o = Outcome::failure(m_engine.GetLastErrorCode(), m_engine.GetLastErrorString());
        // Only the refusal that is this failure (an earlier 550 to SIZE is not).
        if (m_refusal.left(3) == o.code.trimmed())
            o.server = folded(m_refusal);
        return o;
    }

    // Connects and logs in.
    Outcome open()
    {
        beginOperation();
        const bool anonymous = m_url.user.isEmpty();
        m_engine.SetRemoteHost(m_url.host);
        m_engine.SetRemotePort(m_url.port);
        m_engine.SetPassiveMode(!m_options.active);
        // One TYPE per connection and type, not one per file.
        m_engine.SetReuseTransferType(true);
        m_engine.SetTlsMode(qint16(m_url.implicitTls ? 2 : m_options.tls ? 1 : 0));
        m_engine.SetTrustedCertificates(m_options.caCert);
        m_engine.SetIgnoreCertificateErrors(m_options.insecure);
        if (m_options.hasTimeout)
            m_engine.SetTimeOut(qint16(m_options.timeoutTicks));
        if (!anonymous) {
            m_engine.SetUserName(m_url.user);
            // Found once per user and host: a retry's new connection uses it again.
            static QHash<QString, QString> found;
            const QString key = m_url.user + QChar('@') + m_url.host;
            std::optional<QString> password;
            if (found.contains(key))
                password = found.value(key);
            else if ((password = FindPassword(m_url.user, m_url.host)))
                found.insert(key, *password);
            if (!password) {
                Outcome o = Outcome::failure(QString(), QString());
                err(QStringLiteral("ferrow: no password for %1@%2: set FERROW_PASSWORD, add it to "
                                   "~/.netrc, or run on a terminal")
                        .arg(m_url.user, m_url.host));
                o.reported = true;
                return o;
            }
            m_engine.SetPassword(*password);
        }
        if (!m_engine.Connect())
            return failure();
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
        return Outcome::success();
    }

    // The directory in wire form: the login folder as the server named it,
    // joined with the URL's bytes.
    QString absolute(const QByteArray &directory) const
    {
        return AbsoluteDirectory(m_home, WireText(directory));
    }

    QString downloadFolder; // where the last download left the server, if it succeeded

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
    bool m_gone = false;
    QString m_home;
    QString m_refusal;
    bool m_uploadBegan = false;
    qint32 m_toGet = 0;
    qint32 m_done = 0;
};

struct Job
{
    FtpUrl url;
    QString local; // get: the local path; put: the local file
};

// What the tries of one job have learnt.
struct JobTrack
{
    bool wroteLocal = false; // get: a try of this run wrote the local file
    bool remoteBegan = false; // put: a try of this run began writing the remote file
    bool wholeNext = false; // the server refused the whole file: send it again whole
    qint64 bytes = 0; // moved by the successful try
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
        // URLs of one server share its connections, in the order first seen.
        QStringList order;
        QHash<QString, QList<Job>> byServer;
        for (const Job &job : jobs) {
            const QString key = job.url.serverKey();
            if (!byServer.contains(key))
                order << key;
            byServer[key].append(job);
        }
        m_several = jobs.size() > 1;
        m_totalJobs = int(jobs.size());
        Interrupts interrupts;
        m_interrupts = &interrupts;
        interrupts.setHandler([this] {
            for (Session *s : std::as_const(m_live))
                s->engine().Cancel();
        });
        QElapsedTimer clock; // monotonic
        clock.start();
        // With several connections one line shows them all together.
        QTimer totalLine;
        const bool transfers = m_options.verb == Verb::Get || m_options.verb == Verb::Put;
        if (transfers && !m_options.quiet && m_options.parallel > 1 && isatty(STDERR_FILENO)) {
            totalLine.setInterval(250);
            QObject::connect(&totalLine, &QTimer::timeout, [&] { drawTotalLine(clock); });
            totalLine.start();
        }
        bool allOk = true;
        for (const QString &key : order) {
            if (interrupts.interrupted()) {
                allOk = false;
                break;
            }
            allOk = runGroup(byServer[key]) && allOk;
        }
        totalLine.stop();
        if (s_totalLineShown) {
            std::fputs("\n", stderr);
            s_totalLineShown = false;
        }
        const qint64 elapsed = clock.nsecsElapsed();
        if (transfers && !m_options.quiet && m_succeeded > 0) {
            QString what = m_several ? QStringLiteral("%1 files, ").arg(m_succeeded) : QString();
            if (m_several && m_succeeded != m_totalJobs)
                what = QStringLiteral("%1 of %2 files, ").arg(m_succeeded).arg(m_totalJobs);
            err(QStringLiteral("ferrow: ") + what + TransferSummary(m_bytes, elapsed));
        }
        m_interrupts = nullptr;
        if (interrupts.interrupted())
            return ExitInterrupted;
        return allOk ? ExitOk : ExitFailed;
    }

private:
    bool interrupted() const { return m_interrupts && m_interrupts->interrupted(); }

    // "12 of 200 files, 48 MiB, 31 MiB/s": the files done, and the bytes of
    // those and of the transfers running now, over the whole time.
    void drawTotalLine(const QElapsedTimer &clock)
    {
        qint64 bytes = m_bytes;
        for (Session *s : std::as_const(m_live))
            bytes += qMax<qint32>(s->lastDone(), 0);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const QString line
            = QStringLiteral("%1 of %2 files, %3, %4")
                  .arg(m_succeeded)
                  .arg(m_totalJobs)
                  .arg(HumanBytes(bytes), HumanRate(seconds > 0 ? double(bytes) / seconds : 0.0));
        std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
        std::fflush(stderr);
        s_totalLineShown = true;
    }

    // The jobs of one server, shared out over up to -j connections.
    bool runGroup(const QList<Job> &group)
    {
        m_group = group;
        m_next = 0;
        m_groupAbandoned = false;
        m_groupOk = true;
        const int workers = int(qMin<qsizetype>(m_options.parallel, group.size()));
        std::vector<std::function<void()>> tasks;
        for (int id = 1; id <= workers; ++id)
            tasks.push_back([this, id] { work(id); });
        host::RunConcurrently(tasks);
        return m_groupOk;
    }

    void work(int id)
    {
        std::unique_ptr<Session> session;
        struct Forget
        {
            Runner *r;
            std::unique_ptr<Session> &s;
            ~Forget()
            {
                if (s)
                    r->m_live.removeAll(s.get());
            }
        } forget {this, session};
        while (!interrupted() && !m_groupAbandoned && m_next < m_group.size()) {
            const Job &job = m_group[m_next++];
            if (!runWithRetries(id, session, job))
                m_groupOk = false;
        }
        if (m_groupAbandoned || interrupted())
            m_groupOk = false;
    }

    void dropSession(std::unique_ptr<Session> &session)
    {
        if (!session)
            return;
        m_live.removeAll(session.get());
        session.reset(); // QUIT when still connected
    }

    // Waits ms (pumping, so other connections go on), or until interrupted.
    void pause(int ms)
    {
        // The timer goes with this scope, so an interrupted pause leaves
        // nothing behind that would fire later.
        bool woken = false;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&woken] { woken = true; });
        timer.start(ms);
        while (!woken && !interrupted())
            host::PumpEvents();
    }

    QString nameOf(const Job &job) const
    {
        if (m_options.verb == Verb::Get || m_options.verb == Verb::Put)
            return ShownName(job.url.fileName);
        return job.url.fileName.isEmpty() ? ShownName(job.url.directory)
                                          : ShownName(job.url.fileName);
    }

    void report(const Outcome &o, const QString &name)
    {
        if (o.reported)
            return;
        QString text = folded(shown(o.text));
        if (!o.server.isEmpty() && !text.contains(o.server.mid(4).trimmed()))
            text += QStringLiteral(" (server: ") + shown(o.server) + QChar(')');
        QString line = FailureLine(o.code, text);
        if (m_several && !name.isEmpty())
            line.insert(8, name + QStringLiteral(": "));
        err(line);
    }

    bool runWithRetries(int id, std::unique_ptr<Session> &session, const Job &job)
    {
        JobTrack track;
        const QString name = nameOf(job);
        const bool retryable = m_options.verb != Verb::Raw;
        for (int attempt = 0;; ++attempt) {
            if (interrupted())
                return false;
            Outcome o;
            bool connecting = false;
            if (!session || !session->usable()) {
                dropSession(session);
                session = std::make_unique<Session>(job.url, m_options, id);
                m_live.append(session.get());
                connecting = true;
                o = guarded([&] { return session->open(); }, QString());
                if (!o.ok)
                    dropSession(session);
                else
                    connecting = false; // what fails from here on is the job
            }
            if (session && !connecting) {
                const QString local = m_options.verb == Verb::Ls ? m_options.output : job.local;
                o = guarded([&] { return runJob(*session, job, track); }, local);
            }
            if (o.ok) {
                ++m_succeeded;
                m_bytes += track.bytes;
                session->beginOperation(); // its bytes now count among the files done
                return true;
            }
            if (interrupted()) {
                reportKept(session.get(), job);
                return false;
            }
            const bool passing = retryable && !o.reported && IsPassingFailure(o.code, o.text);
            if (!passing || attempt >= m_options.retries) {
                // A login that fails for good, or still fails after every
                // retry, fails every job of this server: each would only
                // repeat the same waits.
                if (connecting)
                    m_groupAbandoned = true;
                report(o, connecting ? QString() : name);
                if (!connecting)
                    reportKept(session.get(), job);
                return false;
            }
            const QString why = o.server.isEmpty() ? folded(shown(o.code + QChar(' ') + o.text))
                                                   : shown(o.server);
            err(QStringLiteral("ferrow: retrying %1 (%2 of %3) after: %4")
                    .arg(name)
                    .arg(attempt + 1)
                    .arg(m_options.retries)
                    .arg(why.trimmed()));
            if (WantsWholeRetry(o.code))
                track.wholeNext = true;
            if (session && ConnectionIsGone(o.code, o.text))
                session->markGone();
            if (session && !session->usable())
                dropSession(session);
            pause(1000 << qMin(attempt, 6));
        }
    }

    // After a failure or an interruption: what of the file is where.
    void reportKept(Session *s, const Job &job)
    {
        if (m_options.verb == Verb::Get) {
            const QFileInfo after(job.local);
            if (!after.exists() || !m_wroteLocal.contains(job.local))
                return;
            // The size from the progress events; the server's SIZE when they
            // saturate, or when the last try moved nothing (a refused REST).
            qint64 total = s ? s->lastTotal() : 0;
            if (s && (total == std::numeric_limits<qint32>::max() || (total <= 0 && s->usable())))
                total = remoteSize(*s, job);
            if (after.size() >= total && total > 0)
                return;
            QString line = QStringLiteral("ferrow: %1 is incomplete: %2")
                               .arg(job.local, GroupedCount(after.size()));
            if (total > 0)
                line += QStringLiteral(" of ") + GroupedCount(total);
            err(line + QStringLiteral(" bytes kept; -c resumes it"));
        } else if (m_options.verb == Verb::Put && s && s->uploadBegan()) {
            qint64 done = s->usable() ? remoteSize(*s, job) : -1;
            const qint64 total = QFileInfo(job.local).size();
            if (done >= total)
                return;
            QString line
                = QStringLiteral("ferrow: %1 is incomplete on the server").arg(nameOf(job));
            if (done >= 0)
                line += QStringLiteral(": %1 of %2 bytes there")
                            .arg(GroupedCount(done), GroupedCount(total));
            err(line + QStringLiteral("; -c resumes it"));
        }
    }

    // SIZE as the server answers it, in 64 bits; -1 when it does not.
    qint64 remoteSize(Session &s, const Job &job)
    {
        QString command = QStringLiteral("SIZE ")
            + joinRemote(s.absolute(job.url.directory), WireText(job.url.fileName));
        QString reply;
        if (!s.engine().Execute(command, reply) || !reply.startsWith(QLatin1String("213")))
            return -1;
        bool ok = false;
        const qint64 n = reply.mid(4).trimmed().toLongLong(&ok);
        return ok ? n : -1;
    }

    // The engine passes local file and socket errors on as run-time errors:
    // they end that one operation with a message naming the local file.
    template<class Operation> static Outcome guarded(Operation operation, const QString &local)
    {
        try {
            return operation();
        } catch (const host::RuntimeError &error) {
            QString line
                = QStringLiteral("ferrow: %1 %2").arg(error.number()).arg(error.description());
            if (!local.isEmpty())
                line += QStringLiteral(" (local file %1)").arg(local);
            err(line);
            Outcome o = Outcome::failure(QString::number(error.number()), error.description());
            o.reported = true;
            return o;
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
        QSet<QString> targets; // local files of a download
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
                // Two downloads into one file would each overwrite the other
                // (at the same time with -j) and both report success.
                const QString key = QFileInfo(local).absoluteFilePath();
                if (targets.contains(key))
                    return usage(QStringLiteral("get: two URLs would write the same local file "
                                                "%1; download them one at a time with -o")
                                     .arg(local));
                targets.insert(key);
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

    // One try of a job on a logged-in session.
    Outcome runJob(Session &s, const Job &job, JobTrack &track)
    {
        s.beginOperation();
        ferrow::engine &e = s.engine();
        QString dir = s.absolute(job.url.directory);
        QString name = WireText(job.url.fileName);
        switch (m_options.verb) {
        case Verb::Get:
            return get(s, job, track, dir, name);
        case Verb::Put:
            return put(s, job, track, dir, name);
        case Verb::Size: {
            const qint32 size = e.GetRemoteFileSize(dir, name);
            Outcome failed = s.failure();
            QString sizeReply;
            if (size == 0 && !confirmEmpty(s, dir, name, sizeReply)) {
                // A file that is not there leaves no entry in the store; the
                // server's own answer to SIZE says why.
                if (failed.code.isEmpty() || failed.code == QLatin1String("0"))
                    return Outcome::failure(sizeReply.left(3), sizeReply.mid(4));
                return failed;
            }
            std::printf("%d\n", size);
            std::fflush(stdout);
            return Outcome::success();
        }
        case Verb::Rm:
            return e.KillFile(dir, name) ? Outcome::success() : s.failure();
        case Verb::Mv: {
            // Typed on the terminal: UTF-8 on the wire.
            QString newName = WireText(m_options.newName.toUtf8());
            return e.Rename(dir, name, newName) ? Outcome::success() : s.failure();
        }
        case Verb::Ls:
            return list(s, job);
        case Verb::Raw:
            return raw(s);
        case Verb::None:
            break;
        }
        return Outcome::failure(QStringLiteral("500"), QStringLiteral("nothing to do"));
    }

    Outcome get(Session &s, const Job &job, JobTrack &track, const QString &folder, QString &name)
    {
        ferrow::engine &e = s.engine();
        QString local = job.local;
        bool ascii = m_options.ascii;
        // A partial file is continued when asked (-c), or when an earlier
        // try of this run wrote it; a refusal after all the data starts anew.
        bool resume = !ascii && !track.wholeNext && (m_options.resume || track.wroteLocal);
        const bool asked = m_options.resume && !track.wholeNext;
        track.wholeNext = false;
        const QFileInfo before(local);
        const bool existed = before.exists();
        const QDateTime modified = existed ? before.lastModified() : QDateTime();
        const qint64 sizeBefore = existed ? before.size() : 0;
        if (!m_firstSize.contains(local))
            m_firstSize.insert(local, m_options.resume ? sizeBefore : 0);
        for (;;) {
            ProgressLine progress(showProgress(), ShownName(job.url.fileName));
            progress.attachReceive(e);
            // A download leaves the server in its folder: the next one from
            // the same folder needs no CWD.
            QString remoteDir = folder == s.downloadFolder ? QString() : folder;
            e.SetResumeTransfers(resume);
            const bool ok = e.GetFile(remoteDir, name, local, ascii);
            Outcome o = ok ? Outcome::success() : s.failure();
            s.downloadFolder = ok ? folder : QString();
            progress.finish(ok);
            // Only a file this run wrote is reported as incomplete; one left
            // untouched by an early failure is the user's own.
            const QFileInfo after(local);
            if (after.exists()
                && (!existed || after.lastModified() != modified || after.size() != sizeBefore)) {
                track.wroteLocal = true;
                m_wroteLocal.insert(local);
            }
            if (!ok && resume && !asked && o.text.startsWith(QLatin1String("REST refused"))) {
                err(QStringLiteral("ferrow: the server refuses REST: %1 starts again from 0")
                        .arg(ShownName(job.url.fileName)));
                resume = false;
                continue;
            }
            if (ok)
                track.bytes = qMax<qint64>(0, after.size() - m_firstSize.value(local));
            return o;
        }
    }

    Outcome put(Session &s, const Job &job, JobTrack &track, QString &dir, QString &name)
    {
        ferrow::engine &e = s.engine();
        QString local = job.local;
        bool ascii = m_options.ascii;
        bool resume = !ascii && !track.wholeNext && (m_options.resume || track.remoteBegan);
        const bool asked = m_options.resume && !track.wholeNext;
        track.wholeNext = false;
        const qint64 length = QFileInfo(local).size();
        if (!m_firstSize.contains(local)) {
            // What the server has before -c continues it counts as moved already.
            const qint64 there = m_options.resume ? remoteSize(s, job) : 0;
            m_firstSize.insert(local, qMax<qint64>(0, there));
        }
        for (;;) {
            ProgressLine progress(showProgress(), ShownName(job.url.fileName));
            progress.attachSend(e);
            e.SetResumeTransfers(resume);
            const bool ok = e.PutFile(dir, name, local, ascii);
            Outcome o = ok ? Outcome::success() : s.failure();
            progress.finish(ok);
            if (s.uploadBegan())
                track.remoteBegan = true;
            if (!ok && resume && !asked
                && o.text.contains(QLatin1String("does not tell the size"))) {
                err(QStringLiteral("ferrow: the server does not tell sizes: %1 is sent again "
                                   "whole")
                        .arg(ShownName(job.url.fileName)));
                resume = false;
                continue;
            }
            if (ok)
                track.bytes = qMax<qint64>(0, length - m_firstSize.value(local));
            return o;
        }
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

    Outcome changeDirectory(Session &s, const QString &dir)
    {
        QString command = QStringLiteral("CWD ") + dir;
        QString reply;
        const bool sent = s.engine().Execute(command, reply);
        if (sent && reply.startsWith(QLatin1Char('2')))
            return Outcome::success();
        return Outcome::failure(reply.left(3), reply.mid(4));
    }

    Outcome list(Session &s, const Job &job)
    {
        QByteArray path = job.url.directory;
        if (!job.url.fileName.isEmpty())
            path = path.isEmpty() ? job.url.fileName : path + '/' + job.url.fileName;
        Outcome cwd = changeDirectory(s, s.absolute(path));
        if (!cwd.ok)
            return cwd;
        QString target = m_options.output;
        std::unique_ptr<QTemporaryFile> temp;
        if (target.isEmpty()) {
            temp = std::make_unique<QTemporaryFile>(
                QDir::tempPath() + QStringLiteral("/ferrow-ls-XXXXXX"));
            if (!temp->open()) {
                err(QStringLiteral("ferrow: cannot create a temporary file in %1")
                        .arg(QDir::tempPath()));
                Outcome o;
                o.reported = true;
                return o;
            }
            target = temp->fileName();
            temp->close();
        }
        if (!s.engine().DirListing(target))
            return s.failure();
        if (temp) {
            QFile in(target);
            if (in.open(QIODevice::ReadOnly)) {
                const QByteArray all = in.readAll();
                std::fwrite(all.constData(), 1, size_t(all.size()), stdout);
                std::fflush(stdout);
            }
        }
        return Outcome::success();
    }

    Outcome raw(Session &s)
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
        if (!ok || first == QLatin1Char('4') || first == QLatin1Char('5'))
            return Outcome::failure(reply.left(3), reply.mid(4));
        return Outcome::success();
    }

    // One file's progress line when one connection runs; with several the
    // lines would overwrite each other, so none is drawn.
    bool showProgress() const
    {
        return !m_options.quiet && m_options.parallel == 1 && isatty(STDERR_FILENO);
    }

    const Options &m_options;
    Interrupts *m_interrupts = nullptr;
    QList<Session *> m_live; // every connection open now, for Cancel
    QList<Job> m_group; // the jobs of the server being worked on
    qsizetype m_next = 0; // the next of them to take
    bool m_groupAbandoned = false;
    bool m_groupOk = true;
    bool m_several = false;
    int m_totalJobs = 0;
    int m_succeeded = 0;
    qint64 m_bytes = 0;
    QSet<QString> m_wroteLocal; // local files a download of this run wrote
    QHash<QString, qint64> m_firstSize; // bytes there before the first try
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
