// SPDX-License-Identifier: Apache-2.0
// The queue view: one row per file job; Cancel takes a queued job out of
// the run (or ends the running one through the window), Retry queues a
// failed or cancelled job again, Remove clears the finished ones.

#include "jobqueue.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace formhost {

namespace {
enum Column { Name, Direction, Size, State, Rate, Detail };
}

QString StateText(Job::State state)
{
    switch (state) {
    case Job::State::Queued:
        return QObject::tr("Queued");
    case Job::State::Running:
        return QObject::tr("Running");
    case Job::State::Done:
        return QObject::tr("Done");
    case Job::State::Failed:
        return QObject::tr("Failed");
    case Job::State::Cancelled:
        return QObject::tr("Cancelled");
    }
    return QString();
}

JobQueue::JobQueue(QWidget *parent)
    : QWidget(parent)
{
    m_list = new QTreeWidget;
    m_list->setObjectName(QStringLiteral("queue"));
    m_list->setHeaderLabels(
        {tr("Name"), tr("Direction"), tr("Size"), tr("State"), tr("Rate"), tr("Server's words")});
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->header()->setSectionResizeMode(Detail, QHeaderView::Stretch);
    m_list->header()->setStretchLastSection(false);

    const struct
    {
        const char *name;
        const char *caption;
        void (JobQueue::*action)();
    } rows[] = {{"JobCancel", "Cancel job", &JobQueue::CancelSelected},
        {"JobRetry", "Retry", &JobQueue::RetrySelected},
        {"JobRemove", "Remove finished", &JobQueue::RemoveFinished}};
    auto *buttons = new QHBoxLayout;
    for (const auto &row : rows) {
        auto *b = new QPushButton(tr(row.caption));
        b->setObjectName(QString::fromLatin1(row.name));
        connect(b, &QPushButton::clicked, this, row.action);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list, 1);
    layout->addLayout(buttons);
}

int JobQueue::Add(Job job)
{
    job.id = m_nextId++;
    job.state = Job::State::Queued;
    m_jobs.append(job);
    auto *item = new QTreeWidgetItem(m_list);
    item->setData(Name, Qt::UserRole, job.id);
    Refresh(int(m_jobs.size()) - 1);
    emit Wanted();
    return job.id;
}

Job *JobQueue::NextQueued()
{
    for (Job &job : m_jobs) {
        if (job.state == Job::State::Queued)
            return &job;
    }
    return nullptr;
}

Job *JobQueue::Find(int id)
{
    for (Job &job : m_jobs) {
        if (job.id == id)
            return &job;
    }
    return nullptr;
}

void JobQueue::Update(const Job &job)
{
    for (int row = 0; row < m_jobs.size(); ++row) {
        if (m_jobs[row].id == job.id) {
            m_jobs[row] = job;
            Refresh(row);
        }
    }
}

void JobQueue::Refresh(int row)
{
    const Job &job = m_jobs[row];
    QTreeWidgetItem *item = m_list->topLevelItem(row);
    item->setText(Name,
        job.upload ? job.localPath
            : job.remoteFolder.endsWith(QLatin1Char('/'))
            ? job.remoteFolder + job.remoteName
            : job.remoteFolder + QLatin1Char('/') + job.remoteName);
    item->setText(Direction, job.upload ? tr("Upload") : tr("Download"));
    item->setText(Size, job.size >= 0 ? QLocale().toString(job.size) : QString());
    item->setText(State, StateText(job.state));
    item->setText(Rate,
        job.state == Job::State::Done ? tr("%1 KB/s").arg(QLocale().toString(job.rate, 'f', 1))
                                      : QString());
    item->setText(Detail, job.detail);
    item->setForeground(State,
        job.state == Job::State::Failed ? QBrush(QColor(0xb0, 0, 0)) : m_list->palette().text());
}

QList<int> JobQueue::SelectedIds() const
{
    QList<int> ids;
    for (QTreeWidgetItem *item : m_list->selectedItems())
        ids.append(item->data(Name, Qt::UserRole).toInt());
    return ids;
}

void JobQueue::CancelSelected()
{
    for (int id : SelectedIds()) {
        Job *job = Find(id);
        if (job && job->state == Job::State::Queued) {
            job->state = Job::State::Cancelled;
            Update(*job);
        } else if (job && job->state == Job::State::Running) {
            emit CancelRunning(id);
        }
    }
}

void JobQueue::RetrySelected()
{
    bool any = false;
    for (int id : SelectedIds()) {
        Job *job = Find(id);
        if (job && (job->state == Job::State::Failed || job->state == Job::State::Cancelled)) {
            job->state = Job::State::Queued;
            job->detail.clear();
            Update(*job);
            any = true;
        }
    }
    if (any)
        emit Wanted();
}

void JobQueue::RemoveFinished()
{
    for (int row = int(m_jobs.size()) - 1; row >= 0; --row) {
        if (m_jobs[row].state == Job::State::Done) {
            m_jobs.removeAt(row);
            delete m_list->takeTopLevelItem(row);
        }
    }
}

} // namespace formhost
