// SPDX-License-Identifier: Apache-2.0
// The workbench's queue of file jobs: what is to be downloaded or uploaded,
// what runs (with its progress), what is done and what failed, with Cancel,
// Retry, Remove and Pause; kept in the user's settings across a restart.

#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QWidget>

class QPushButton;
class QTreeWidget;

namespace formhost {

struct Job
{
    enum class State { Queued, Running, Done, Failed, Cancelled, Skipped };
    int id = 0;
    bool upload = false;
    QString site; // SiteKey of the site it belongs to
    QString remoteFolder; // absolute, as shown
    QString remoteName; // as shown
    QByteArray remoteFolderBytes; // as they go on the wire
    QByteArray remoteNameBytes;
    QString localPath; // absolute
    qint64 size = -1;
    QDateTime sourceTime; // UTC; invalid when not known
    State state = State::Queued;
    QString detail; // how it ended: the server's words of a failure
    double rate = 0; // KB/s, counted from this run's own bytes
    qint64 done = 0; // bytes of the target so far
    // The bytes of the partial target this queue wrote (a download's
    // partial file, an upload's remote file): what a Retry may resume.
    qint64 partial = 0;
    bool resumed = false; // the last run resumed
    // Where a download is written until it is complete.
    QString PartialPath() const { return localPath + QStringLiteral(".ferrow-part"); }
    QString RemotePath() const;
    QString Source() const { return upload ? localPath : RemotePath(); }
    QString Target() const { return upload ? RemotePath() : localPath; }
};

QString StateText(Job::State state);

class JobQueue : public QWidget
{
    Q_OBJECT
public:
    explicit JobQueue(QWidget *parent = nullptr);

    int Add(Job job);
    // The first queued job of the site, in the order added, or nullptr;
    // pointers stay valid until a job is removed.
    Job *NextQueued(const QString &site);
    Job *Find(int id);
    const QList<Job> &Jobs() const { return m_jobs; }
    void Update(const Job &job);
    QTreeWidget *List() const { return m_list; }
    bool Paused() const { return m_paused; }
    void SetPaused(bool paused);

    // The jobs as stored: paths, sizes and states (never a password).
    QJsonArray ToJson() const;
    // Replaces the jobs with stored ones; a job that was running comes back
    // cancelled, to be retried.
    void Restore(const QJsonArray &stored);

signals:
    // Cancel of a running job (the window ends its transfer).
    void CancelRunning(int id);
    // A job was queued again, a new one came, or the queue was resumed.
    void Wanted();
    void PausedChanged(bool paused);

private:
    QList<int> SelectedIds() const;
    void CancelSelected();
    void RetrySelected();
    void RemoveSelected();
    void RemoveFinished();
    void Refresh(int row);

    QTreeWidget *m_list;
    QPushButton *m_pause;
    QList<Job> m_jobs;
    int m_nextId = 1;
    bool m_paused = false;
};

} // namespace formhost
