// ferrow-mirror HOST PORT USER REMOTE_DIR LOCAL_DIR [CONNECTIONS]
//
// Mirrors the remote folder REMOTE_DIR (absolute) into LOCAL_DIR with the
// tree library: one engine walks the remote tree, the plan says what the
// local copy lacks (files that are missing, of another size or older), and
// the files are downloaded over CONNECTIONS engines at once (default 3),
// each file getting the server's time. The password comes from
// FERROW_PASSWORD. Prints one line per step and a summary; exit status 0
// when everything was mirrored, 1 otherwise, 2 for a usage error.
#include <ferrow/engine.h>
#include <forms/control.h>
#include <host/tasks.h>
#include <trees/trees.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

struct Login
{
    QString host, user, password;
    qint32 port = 21;
};

// One logged-in engine in a container of its own.
struct Connection
{
    host::SimpleContainer container;
    ferrow::engine ftp;

    bool open(const Login &login)
    {
        ftp.SetContainer(&container);
        ftp.InitProperties();
        ftp.SetRemoteHost(login.host);
        ftp.SetRemotePort(login.port);
        ftp.SetUserName(login.user);
        ftp.SetPassword(login.password);
        ftp.SetPassiveMode(true);
        ftp.SetReuseTransferType(true); // one TYPE per connection, not per file
        return ftp.Connect();
    }
    QString failure()
    {
        return ftp.GetLastErrorCode() + QLatin1Char(' ') + ftp.GetLastErrorString();
    }
    ~Connection()
    {
        ftp.Disconnect();
        ftp.Terminate();
    }
};

// A file to download: where it is on the server, where it goes, its time.
struct Fetch
{
    QString directory; // as the server names it
    QString name;
    QString local;
    QDateTime time;
    qint64 size = 0;
};

QString Parent(const QString &wirePath)
{
    const int slash = wirePath.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : wirePath.left(slash);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "minimal");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6 && args.size() != 7) {
        std::fprintf(
            stderr, "usage: ferrow-mirror HOST PORT USER REMOTE_DIR LOCAL_DIR [CONNECTIONS]\n");
        return 2;
    }
    const Login login {args[1], args[3], qEnvironmentVariable("FERROW_PASSWORD"), args[2].toInt()};
    const QString remoteRoot = args[4];
    const QString localRoot = args[5];
    const int connections = args.size() == 7 ? qMax(1, args[6].toInt()) : 3;

    // The walk: one engine lists folder after folder. Names the safety rules
    // refuse (a '/', "..", a line break) are reported and never used.
    std::vector<Fetch> fetches;
    {
        Connection walker;
        if (!walker.open(login)) {
            std::printf("connect failed: %s\n", qPrintable(walker.failure()));
            return 1;
        }
        trees::EngineSource source(walker.ftp, remoteRoot);
        trees::RemoteWalkOptions walkOptions;
        walkOptions.exactTimes = true;
        const trees::Walk remote = trees::WalkRemote(source, walkOptions);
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
                fetches.push_back({Parent(wire), wire.section(QLatin1Char('/'), -1), *target,
                    step.time, step.size});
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

    // The downloads: each task logs in its own engine and takes the next
    // file until none is left. host::RunConcurrently runs the tasks on this
    // thread; while one engine waits the others run, so the blocking GetFile
    // calls overlap. The shared index needs no lock: there is one thread.
    size_t next = 0;
    int done = 0, failed = 0;
    qint64 bytes = 0;
    std::vector<std::function<void()>> tasks;
    for (int id = 1; id <= connections; ++id) {
        tasks.push_back([&, id] {
            if (next >= fetches.size())
                return;
            Connection c;
            if (!c.open(login)) {
                std::printf("[%d] connect failed: %s\n", id, qPrintable(c.failure()));
                return;
            }
            while (next < fetches.size()) {
                Fetch &f = fetches[next++];
                bool ascii = false;
                bool ok = false;
                try {
                    ok = c.ftp.GetFile(f.directory, f.name, f.local, ascii);
                } catch (const host::RuntimeError &error) {
                    // A local file that cannot be made; nothing pumps in here.
                    std::printf(
                        "[%d] %s: %s\n", id, qPrintable(f.local), qPrintable(error.description()));
                    ++failed;
                    continue;
                }
                if (ok) {
                    QFile file(f.local);
                    if (f.time.isValid() && file.open(QIODevice::ReadWrite))
                        file.setFileTime(f.time, QFileDevice::FileModificationTime);
                    std::printf("[%d] got %s/%s (%lld bytes)\n", id, qPrintable(f.directory),
                        qPrintable(f.name), f.size);
                    ++done;
                    bytes += f.size;
                } else {
                    std::printf("[%d] failed %s/%s: %s\n", id, qPrintable(f.directory),
                        qPrintable(f.name), qPrintable(c.failure()));
                    ++failed;
                }
            }
        });
    }
    host::RunConcurrently(tasks);
    const int missed = int(fetches.size()) - done - failed;
    std::printf("mirrored %d files, %lld bytes, over %d connections; %d failed\n", done, bytes,
        connections, failed + missed);
    return failed + missed == 0 ? 0 : 1;
}
