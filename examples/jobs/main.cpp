// SPDX-License-Identifier: Apache-2.0
// ferrow-jobs HOST PORT USER REMOTE_DIR LOCAL_DIR [--list]
//
// Downloads every plain file of the remote folder REMOTE_DIR into LOCAL_DIR
// with a ferrow::Session, under QCoreApplication: no widgets, no display, and
// no call that blocks. Each step is a job whose finished signal starts the
// next: the login, a CWD into the folder, the listing (MLSD, or LIST when the
// server refuses MLSD or --list is given), then one get per file, all queued
// at once on the one connection, which runs them in order. Prints the
// progress and the result of each job. The password comes from
// FERROW_PASSWORD, never from the command line. Exit status 0 only when every
// file came, 1 otherwise, 2 for a usage error.
#include <ferrow/core/listingformats.h>
#include <ferrow/core/session.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace {

QString Failure(const ferrow::Result &r)
{
    return QStringLiteral("%1 %2 (kind %3, command %4)")
        .arg(r.code)
        .arg(r.text.simplified(), QString::number(int(r.kind)),
            r.command.isEmpty() ? QStringLiteral("none") : r.command);
}

class Download
{
public:
    Download(const QStringList &args)
        : m_remoteDir(args[4])
        , m_localDir(args[5])
        , m_listOnly(args.size() == 7)
    {
        m_ftp.setHost(args[1]);
        m_ftp.setPort(quint16(args[2].toUInt()));
        m_ftp.setUser(args[3]);
        m_ftp.setPassword(qEnvironmentVariable("FERROW_PASSWORD"));
        // A listed name goes back as the bytes it was listed with when the
        // names are UTF-8 on both ways (see Entry and setNames).
        m_ftp.setNames(ferrow::Session::Names::Utf8);
    }

    void start()
    {
        if (!QDir().mkpath(m_localDir)) {
            std::printf("cannot create %s\n", qPrintable(m_localDir));
            return end(1);
        }
        ferrow::Job *login = m_ftp.connectToHost();
        QObject::connect(
            login, &ferrow::Job::finished, login, [this, login](const ferrow::Result &r) {
                login->deleteLater();
                if (!r.ok()) {
                    std::printf("connect failed: %s\n", qPrintable(Failure(r)));
                    return end(1);
                }
                std::printf("connected to %s\n", qPrintable(m_ftp.host()));
                changeFolder();
            });
    }

private:
    // One CWD, then everything is relative to the folder: the gets pass an
    // empty folder, so that a relative REMOTE_DIR is not entered again.
    void changeFolder()
    {
        ferrow::Job *cwd = m_ftp.raw(QStringLiteral("CWD ") + m_remoteDir);
        QObject::connect(cwd, &ferrow::Job::finished, cwd, [this, cwd](const ferrow::Result &r) {
            cwd->deleteLater();
            // A raw command succeeds whenever a reply came: its code decides.
            if (!r.ok() || !cwd->text().startsWith(QLatin1Char('2'))) {
                std::printf(
                    "cd failed: %s\n", qPrintable(r.ok() ? cwd->text().trimmed() : Failure(r)));
                return end(1);
            }
            list(!m_listOnly);
        });
    }

    void list(bool machine)
    {
        ferrow::Job *job = machine ? m_ftp.machineList(QString()) : m_ftp.list();
        const char *how = machine ? "MLSD" : "LIST";
        QObject::connect(
            job, &ferrow::Job::finished, job, [this, job, machine, how](const ferrow::Result &r) {
                job->deleteLater();
                if (!r.ok()) {
                    // A server without MLSD refuses it; LIST lines say less (no
                    // exact times) but name the files as well.
                    if (machine && r.kind == ferrow::FailureKind::ServerRefusal) {
                        std::printf(
                            "MLSD refused: %s; listing with LIST\n", qPrintable(Failure(r)));
                        return list(false);
                    }
                    std::printf("list failed: %s\n", qPrintable(Failure(r)));
                    return end(1);
                }
                std::printf("listed %lld entries with %s\n", qlonglong(job->entries().size()), how);
                fetch(job->entries());
            });
    }

    void fetch(const QList<ferrow::Entry> &entries)
    {
        for (const ferrow::Entry &entry : entries) {
            if (entry.type != ferrow::Entry::Type::File) {
                std::printf("skipped %s (not a plain file)\n", qPrintable(entry.name));
                continue;
            }
            // Never a path ("a/b", "..") from the server, and only a name
            // that goes back on the wire as it was listed.
            if (!ferrow::IsPlainName(entry.rawName) || entry.name.toUtf8() != entry.rawName) {
                std::printf("skipped %s (not a plain UTF-8 name)\n", qPrintable(entry.name));
                continue;
            }
            get(entry.name);
        }
        std::printf("queued %d downloads\n", m_queued);
        if (m_queued == 0)
            end(0);
    }

    void get(const QString &name)
    {
        const QString local = QDir(m_localDir).filePath(name);
        ferrow::Job *job = m_ftp.get(QString(), name, local);
        ++m_queued;
        QObject::connect(job, &ferrow::Job::progress, job, [name](qint64 done, qint64 total) {
            std::printf("progress %s %lld of %lld\n", qPrintable(name), done, total);
        });
        QObject::connect(
            job, &ferrow::Job::finished, job, [this, job, name, local](const ferrow::Result &r) {
                job->deleteLater();
                if (r.ok()) {
                    const qint64 size = QFileInfo(local).size();
                    std::printf("got %s (%lld bytes)\n", qPrintable(name), size);
                    ++m_got;
                    m_bytes += size;
                } else {
                    std::printf("failed %s: %s\n", qPrintable(name), qPrintable(Failure(r)));
                    ++m_failed;
                }
                if (m_got + m_failed == m_queued) {
                    std::printf(
                        "downloaded %d of %d files, %lld bytes\n", m_got, m_queued, m_bytes);
                    end(m_failed == 0 ? 0 : 1);
                }
            });
    }

    // QUIT, then the event loop ends with status.
    void end(int status)
    {
        ferrow::Job *quit = m_ftp.disconnectFromHost();
        QObject::connect(
            quit, &ferrow::Job::finished, quit, [status] { QCoreApplication::exit(status); });
    }

    ferrow::Session m_ftp;
    QString m_remoteDir;
    QString m_localDir;
    bool m_listOnly;
    int m_queued = 0;
    int m_got = 0;
    int m_failed = 0;
    qint64 m_bytes = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if ((args.size() != 6 && args.size() != 7)
        || (args.size() == 7 && args[6] != QLatin1String("--list"))) {
        std::fprintf(stderr, "usage: ferrow-jobs HOST PORT USER REMOTE_DIR LOCAL_DIR [--list]\n");
        return 2;
    }
    // Output goes to a pipe in scripts: every line as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Download download(args);
    download.start();
    return app.exec();
}
