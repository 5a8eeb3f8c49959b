// SPDX-License-Identifier: Apache-2.0
// ferrow-mirror HOST PORT USER REMOTE_DIR LOCAL_DIR [CONNECTIONS]
//
// Mirrors the remote folder REMOTE_DIR (absolute) into LOCAL_DIR with the
// tree library: one session walks the remote tree, the plan says what the
// local copy lacks (files that are missing, of another size or older), and
// the files are downloaded over CONNECTIONS sessions at once (default 3),
// each file getting the server's time. No widgets: the program links the
// tree library and the FTP core only. The password comes from
// FERROW_PASSWORD. Prints one line per step and a summary; exit status 0
// when everything was mirrored, 1 otherwise, 2 for a usage error.
#include <ferrow/core/session.h>
#include <trees/trees.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Login
{
    QString host, user, password;
    quint16 port = 21;
};

void Configure(ferrow::Session &session, const Login &login)
{
    session.setHost(login.host);
    session.setPort(login.port);
    session.setUser(login.user);
    session.setPassword(login.password);
    session.setReuseTransferType(true); // one TYPE per connection, not per file
    // The tree library's wire paths hold the listed bytes one character per
    // byte: sent the same way, they reach the server as they were listed.
    session.setNames(ferrow::Session::Names::Latin1);
}

QString Failure(const ferrow::Result &r)
{
    return QString::number(r.code) + QLatin1Char(' ') + r.text.simplified();
}

// A file to download: where it is on the server, where it goes, its time.
struct Fetch
{
    QString directory; // as the server names it (one character per byte)
    QString name;
    QString shown; // the remote path as people read it
    QString local;
    QDateTime time;
    qint64 size = 0;
};

QString Parent(const QString &wirePath)
{
    const int slash = wirePath.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : wirePath.left(slash);
}

// The downloads: each connection logs in, then takes the next file every
// time its last get has finished, until none is left. The sessions' jobs
// never block, so all connections transfer at the same time on this one
// thread, and the shared index needs no lock.
class Downloads
{
public:
    Downloads(const Login &login, std::vector<Fetch> fetches)
        : m_login(login)
        , m_fetches(std::move(fetches))
    { }

    // Starts up to `connections` sessions; the event loop ends once the last
    // has logged out. False when there is nothing to download.
    bool start(int connections)
    {
        const int count = int(qMin<size_t>(size_t(connections), m_fetches.size()));
        for (int id = 1; id <= count; ++id) {
            auto *session = new ferrow::Session(QCoreApplication::instance());
            Configure(*session, m_login);
            ++m_running;
            ferrow::Job *login = session->connectToHost();
            QObject::connect(login, &ferrow::Job::finished, session,
                [this, session, login, id](const ferrow::Result &r) {
                    login->deleteLater();
                    if (!r.ok()) {
                        std::printf("[%d] connect failed: %s\n", id, qPrintable(Failure(r)));
                        return close(session);
                    }
                    next(session, id);
                });
        }
        return count > 0;
    }

private:
    void next(ferrow::Session *session, int id)
    {
        if (m_next >= m_fetches.size())
            return close(session);
        const Fetch &f = m_fetches[m_next++];
        ferrow::Job *get = session->get(f.directory, f.name, f.local);
        QObject::connect(get, &ferrow::Job::finished, session,
            [this, session, get, id, &f](const ferrow::Result &r) {
                get->deleteLater();
                if (r.ok()) {
                    QFile file(f.local);
                    if (f.time.isValid() && file.open(QIODevice::ReadWrite))
                        file.setFileTime(f.time, QFileDevice::FileModificationTime);
                    std::printf("[%d] got %s (%lld bytes)\n", id, qPrintable(f.shown), f.size);
                    ++m_done;
                    m_bytes += f.size;
                } else {
                    std::printf(
                        "[%d] failed %s: %s\n", id, qPrintable(f.shown), qPrintable(Failure(r)));
                    ++m_failed;
                }
                next(session, id);
            });
    }

    void close(ferrow::Session *session)
    {
        ferrow::Job *quit = session->disconnectFromHost();
        QObject::connect(quit, &ferrow::Job::finished, session, [this, session] {
            session->deleteLater();
            if (--m_running == 0)
                finish();
        });
    }

    void finish() { QCoreApplication::exit(missed() == 0 ? 0 : 1); }

public:
    int missed() const { return int(m_fetches.size()) - m_done; }
    int done() const { return m_done; }
    qint64 bytes() const { return m_bytes; }

private:
    Login m_login;
    std::vector<Fetch> m_fetches; // never resized once the downloads run
    size_t m_next = 0;
    int m_running = 0;
    int m_done = 0;
    int m_failed = 0;
    qint64 m_bytes = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6 && args.size() != 7) {
        std::fprintf(
            stderr, "usage: ferrow-mirror HOST PORT USER REMOTE_DIR LOCAL_DIR [CONNECTIONS]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Login login {
        args[1], args[3], qEnvironmentVariable("FERROW_PASSWORD"), quint16(args[2].toUInt())};
    const QString remoteRoot = args[4];
    const QString localRoot = args[5];
    const int connections = args.size() == 7 ? qMax(1, args[6].toInt()) : 3;

    // The walk: one session lists folder after folder. SessionSource waits
    // for each of its jobs (Job::waitForFinished runs the events meanwhile),
    // so the walk reads as a plain loop. Names the safety rules refuse (a
    // '/', "..", a line break) are reported and never used.
    std::vector<Fetch> fetches;
    {
        ferrow::Session walker;
        Configure(walker, login);
        ferrow::Job *login = walker.connectToHost();
        if (!login->waitForFinished()) {
            std::printf("connect failed: %s\n", qPrintable(Failure(login->result())));
            return 1;
        }
        trees::SessionSource source(walker, remoteRoot);
        trees::RemoteWalkOptions walkOptions;
        walkOptions.exactTimes = true;
        const trees::Walk remote = trees::WalkRemote(source, walkOptions);
        walker.disconnectFromHost()->waitForFinished();
        for (const trees::Refusal &refusal : remote.refused)
            std::printf("refused %s: %s\n", qPrintable(trees::ShownPath(refusal.path)),
                qPrintable(refusal.why));
        if (!remote.ok()) {
            std::printf("walk failed: %s\n", qPrintable(remote.failure));
            return 1;
        }
        if (!QDir().mkpath(localRoot)) {
            std::printf("cannot create %s\n", qPrintable(localRoot));
            return 1;
        }
        const trees::Walk local = trees::WalkLocal(localRoot);
        trees::PlanOptions planOptions;
        planOptions.newer = true; // what the copy has already stays
        const trees::Plan plan = trees::MakePlan(remote, local, planOptions);
        for (const trees::Step &step : plan.steps) {
            const auto target = trees::LocalPath(localRoot, step.path);
            if (!target)
                continue; // a name that is not UTF-8 cannot name a local file
            switch (step.kind) {
            case trees::StepKind::MakeFolder:
                std::printf("mkdir %s\n", qPrintable(trees::ShownPath(step.path)));
                QDir().mkdir(*target);
                break;
            case trees::StepKind::SendFile: {
                const QString wire = source.remotePath(step.path);
                fetches.push_back({Parent(wire), wire.section(QLatin1Char('/'), -1),
                    trees::ShownPath(wire.toLatin1()), *target, step.time, step.size});
                break;
            }
            case trees::StepKind::SkipFile:
                std::printf("up to date %s\n", qPrintable(trees::ShownPath(step.path)));
                break;
            default:
                std::printf("%s\n", qPrintable(trees::StepText(step)));
                break;
            }
        }
    }

    Downloads downloads(login, std::move(fetches));
    const int status = downloads.start(connections) ? app.exec() : 0;
    std::printf("mirrored %d files, %lld bytes, over %d connections; %d failed\n", downloads.done(),
        downloads.bytes(), connections, downloads.missed());
    return status;
}
