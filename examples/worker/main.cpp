// SPDX-License-Identifier: Apache-2.0
// ferrow-worker HOST PORT USER REMOTE_FILE LOCAL_FILE
//
// Downloads one file with a ferrow::Session that lives in a worker thread.
// The session is made there (in a slot that thread runs), its jobs run on
// that thread's event loop, and the main thread hears of them only through
// queued signals that carry values: the thread's name, the byte counts, the
// ferrow::Result. The main thread stays free meanwhile and prints what it is
// told. REMOTE_FILE is a path on the server ("/pub/a.bin"); its folder is
// entered with CWD. The password comes from FERROW_PASSWORD, never from the
// command line. Exit status 0 when the file came, 1 otherwise, 2 for a usage
// error.
#include <ferrow/core/session.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdio>

namespace {

struct Request
{
    QString host;
    quint16 port = 21;
    QString user;
    QString password;
    QString folder; // empty: the login folder
    QString name;
    QString local;
};

QString Failure(const ferrow::Result &r)
{
    return QStringLiteral("%1 %2 (kind %3, command %4)")
        .arg(r.code)
        .arg(r.text.simplified(), QString::number(int(r.kind)),
            r.command.isEmpty() ? QStringLiteral("none") : r.command);
}

} // namespace

// Lives in the worker thread; everything it owns (the session, its jobs)
// lives there too.
class Downloader : public QObject
{
    Q_OBJECT
public:
    explicit Downloader(const Request &request)
        : m_request(request)
    { }

public slots:
    // Called through the thread's started signal, so it runs in the worker
    // thread, and the session it makes belongs to that thread.
    void start()
    {
        emit madeIn(QThread::currentThread()->objectName());
        m_session = new ferrow::Session(this);
        m_session->setHost(m_request.host);
        m_session->setPort(m_request.port);
        m_session->setUser(m_request.user);
        m_session->setPassword(m_request.password);
        // Both jobs are queued at once; the get runs once the login is done.
        ferrow::Job *login = m_session->connectToHost();
        ferrow::Job *get = m_session->get(m_request.folder, m_request.name, m_request.local);
        connect(login, &ferrow::Job::finished, this, [this, get](const ferrow::Result &r) {
            if (r.ok())
                return;
            // The get must not run without a login: aborted while it is
            // still queued, it never starts.
            get->abort();
            report(r, 0);
        });
        // Signal to signal, in this thread; the main thread's connection to
        // ours is the queued one.
        connect(get, &ferrow::Job::progress, this, &Downloader::progress);
        connect(get, &ferrow::Job::finished, this, [this, get](const ferrow::Result &r) {
            if (!m_reported)
                report(r, qMax<qint64>(0, get->size())); // -1: no byte came (an empty file)
        });
    }

signals:
    void madeIn(const QString &threadName);
    void progress(qint64 done, qint64 total);
    void finished(const ferrow::Result &result, qint64 bytes);

private:
    // QUIT, then the result goes to whoever listens, and the session is let
    // go here, in its own thread.
    void report(const ferrow::Result &result, qint64 bytes)
    {
        m_reported = true;
        ferrow::Job *quit = m_session->disconnectFromHost();
        connect(quit, &ferrow::Job::finished, this, [this, result, bytes] {
            m_session->deleteLater();
            emit finished(result, bytes);
        });
    }

    Request m_request;
    ferrow::Session *m_session = nullptr;
    bool m_reported = false;
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: ferrow-worker HOST PORT USER REMOTE_FILE LOCAL_FILE\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Request request;
    request.host = args[1];
    request.port = quint16(args[2].toUInt());
    request.user = args[3];
    request.password = qEnvironmentVariable("FERROW_PASSWORD");
    const QString remote = args[4];
    const qsizetype slash = remote.lastIndexOf(QLatin1Char('/'));
    request.folder = slash < 0 ? QString() : slash == 0 ? QStringLiteral("/") : remote.left(slash);
    request.name = remote.mid(slash + 1);
    request.local = args[5];

    app.thread()->setObjectName(QStringLiteral("main"));
    QThread worker;
    worker.setObjectName(QStringLiteral("ferrow-worker"));
    auto *downloader = new Downloader(request);
    downloader->moveToThread(&worker);
    QObject::connect(&worker, &QThread::started, downloader, &Downloader::start);
    // Deleted in the worker thread as it ends, the session with it if it is
    // still there.
    QObject::connect(&worker, &QThread::finished, downloader, &QObject::deleteLater);

    // The slots below run in the main thread (their context is app): each
    // signal is queued, its values copied across.
    int status = 1;
    QObject::connect(
        downloader, &Downloader::madeIn, &app,
        [](const QString &threadName) {
            std::printf("session made in thread %s\n", qPrintable(threadName));
        },
        Qt::QueuedConnection);
    QObject::connect(
        downloader, &Downloader::progress, &app,
        [](qint64 done, qint64 total) { std::printf("progress %lld of %lld\n", done, total); },
        Qt::QueuedConnection);
    QObject::connect(
        downloader, &Downloader::finished, &app,
        [&](const ferrow::Result &r, qint64 bytes) {
            std::printf(
                "reported in thread %s\n", qPrintable(QThread::currentThread()->objectName()));
            if (r.ok()) {
                std::printf("downloaded %lld bytes into %s\n", bytes, qPrintable(request.local));
                status = 0;
            } else {
                std::printf("download failed: %s\n", qPrintable(Failure(r)));
            }
            worker.quit();
        },
        Qt::QueuedConnection);
    QObject::connect(&worker, &QThread::finished, &app, &QCoreApplication::quit);

    worker.start();
    app.exec();
    worker.wait();
    return status;
}

#include "main.moc"
