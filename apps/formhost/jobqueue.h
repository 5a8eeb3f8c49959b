// SPDX-License-Identifier: Apache-2.0
// The workbench's queue of file jobs: what is to be downloaded or uploaded,
// what runs, what is done and what failed, with Cancel, Retry and Remove.

#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QPushButton;
class QTreeWidget;

namespace formhost {

struct Job
{
    enum class State { Queued, Running, Done, Failed, Cancelled };
    int id = 0;
    bool upload = false;
    QString remoteFolder; // absolute
    QString remoteName;
    QString localPath; // absolute
    qint64 size = -1;
    State state = State::Queued;
    QString detail; // the server's words of a failure
    double rate = 0; // KB/s of the finished transfer
};

QString StateText(Job::State state);

class JobQueue : public QWidget
{
    Q_OBJECT
public:
    explicit JobQueue(QWidget *parent = nullptr);

    int Add(Job job);
    // The next queued job, or nullptr; pointers stay valid until Remove.
    Job *NextQueued();
    Job *Find(int id);
    const QList<Job> &Jobs() const { return m_jobs; }
    void Update(const Job &job);
    QTreeWidget *List() const { return m_list; }

signals:
    // Cancel of the running job (the window ends its transfer).
    void CancelRunning(int id);
    // A job was queued again, or a new one came: the window starts the queue.
    void Wanted();

private:
    QList<int> SelectedIds() const;
    void CancelSelected();
    void RetrySelected();
    void RemoveFinished();
    void Refresh(int row);

    QTreeWidget *m_list;
    QList<Job> m_jobs;
    int m_nextId = 1;
};

} // namespace formhost
