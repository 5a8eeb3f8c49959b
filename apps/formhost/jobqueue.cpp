// SPDX-License-Identifier: Apache-2.0
// The queue view: one row per file job in the order added; Cancel takes a
// queued job out of the run (or ends a running one through the window),
// Retry queues a failed or cancelled job again, Remove takes out the
// selected jobs that do not run, Remove finished the done ones, Pause holds
// back the jobs not yet started.

#include "jobqueue.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace formhost {

namespace {

enum Column { Name, Direction, Size, State, Progress, Rate, Target, Detail };

QString StateKey(Job::State state)
{
    static const char *const keys[]
        = {"queued", "running", "done", "failed", "cancelled", "skipped"};
    return QString::fromLatin1(keys[int(state)]);
}

Job::State StateOfKey(const QString &key)
{
    for (int i = 0; i <= int(Job::State::Skipped); ++i) {
        if (StateKey(Job::State(i)) == key)
            return Job::State(i);
    }
    return Job::State::Cancelled;
}

} // namespace

QString Job::RemotePath() const
{
    return remoteFolder.endsWith(QLatin1Char('/')) ? remoteFolder + remoteName
                                                   : remoteFolder + QLatin1Char('/') + remoteName;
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
    case Job::State::Skipped:
        return QObject::tr("Skipped");
    }
    return QString();
}

JobQueue::JobQueue(QWidget *parent)
    : QWidget(parent)
{
    m_list = new QTreeWidget;
    m_list->setObjectName(QStringLiteral("queue"));
    m_list->setHeaderLabels({tr("Name"), tr("Direction"), tr("Size"), tr("State"), tr("Progress"),
        tr("Rate"), tr("Target"), tr("Server's words")});
    m_list->setRootIsDecorated(false);
    m_list->setSortingEnabled(false); // the order added
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setTextElideMode(Qt::ElideMiddle);
    for (const int column : {Direction, Size, State, Progress, Rate})
        m_list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    m_list->header()->setSectionResizeMode(Name, QHeaderView::Interactive);
    m_list->header()->setSectionResizeMode(Target, QHeaderView::Interactive);
    m_list->header()->setSectionResizeMode(Detail, QHeaderView::Stretch);
    m_list->header()->setStretchLastSection(false);
    m_list->setColumnWidth(Name, 220);
    m_list->setColumnWidth(Target, 220);

    const struct
    {
        const char *name;
        const char *caption;
        const char *tip;
        void (JobQueue::*action)();
    } rows[] = {{"JobCancel", "Cancel job", "End the selected jobs", &JobQueue::CancelSelected},
        {"JobRetry", "Retry", "Run the selected failed or cancelled jobs again, resuming",
            &JobQueue::RetrySelected},
        {"JobRemoveSelected", "Remove", "Take the selected jobs that do not run out of the queue",
            &JobQueue::RemoveSelected},
        {"JobRemove", "Remove finished", "Take the done jobs out of the queue",
            &JobQueue::RemoveFinished}};
    auto *buttons = new QHBoxLayout;
    for (const auto &row : rows) {
        auto *b = new QPushButton(tr(row.caption));
        b->setObjectName(QString::fromLatin1(row.name));
        b->setToolTip(tr(row.tip));
        connect(b, &QPushButton::clicked, this, row.action);
        buttons->addWidget(b);
    }
    m_pause = new QPushButton(tr("Pause queue"));
    m_pause->setObjectName(QStringLiteral("JobPause"));
    m_pause->setToolTip(tr("Hold back the jobs not yet started; running ones finish"));
    connect(m_pause, &QPushButton::clicked, this, [this] { SetPaused(!m_paused); });
    buttons->addWidget(m_pause);
    buttons->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list, 1);
    layout->addLayout(buttons);
}

void JobQueue::SetPaused(bool paused)
{
    if (m_paused == paused)
        return;
    m_paused = paused;
    m_pause->setText(paused ? tr("Resume queue") : tr("Pause queue"));
    emit PausedChanged(paused);
    if (!paused)
        emit Wanted();
}

int JobQueue::Add(Job job)
{
    // The caller's id and state are overwritten. Ids count up from 1 and are not reused after a
    // removal, so an old id cannot find a newer job.
    job.id = m_nextId++;
    job.state = Job::State::Queued;
    m_jobs.append(job);
    auto *item = new QTreeWidgetItem(m_list);
    item->setData(Name, Qt::UserRole, job.id);
    Refresh(int(m_jobs.size()) - 1);
    // Emitted once the job and its row are in place, so a directly connected slot already finds it
    // with NextQueued.
    emit Wanted();
    return job.id;
}

Job *JobQueue::NextQueued(const QString &site)
{
    if (m_paused)
        return nullptr;
    for (Job &job : m_jobs) {
        if (job.state == Job::State::Queued && job.site == site)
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
    const QLocale locale;
    item->setText(Name, job.Source());
    item->setToolTip(Name, job.Source());
    item->setText(Target, job.Target());
    item->setToolTip(Target, job.Target());
    item->setText(Direction, job.upload ? tr("Upload") : tr("Download"));
    item->setText(Size, job.size >= 0 ? locale.toString(job.size) : QString());
    item->setTextAlignment(Size, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(State, StateText(job.state) + (job.resumed ? tr(" (resumed)") : QString()));
    QString progress;
    if (job.size > 0)
        progress = QStringLiteral("%1%").arg(int(qMin<qint64>(100, job.done * 100 / job.size)));
    else if (job.state == Job::State::Done)
        progress = QStringLiteral("100%");
    item->setText(Progress, progress);
    item->setTextAlignment(Progress, Qt::AlignRight | Qt::AlignVCenter);
    const bool rated = job.state == Job::State::Done || job.state == Job::State::Running;
    item->setText(Rate,
        rated && job.rate > 0 ? tr("%1 KB/s").arg(locale.toString(job.rate, 'f', 1)) : QString());
    item->setTextAlignment(Rate, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(Detail, job.detail);
    item->setToolTip(Detail, job.detail);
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
            // The state is left at Running; the row changes when the job comes back through
            // Update.
            emit CancelRunning(id);
        }
    }
}

void JobQueue::RetrySelected()
{
    bool any = false;
    for (int id : SelectedIds()) {
        Job *job = Find(id);
        if (job
            && (job->state == Job::State::Failed || job->state == Job::State::Cancelled
                || job->state == Job::State::Skipped)) {
            job->state = Job::State::Queued;
            job->detail.clear();
            Update(*job);
            any = true;
        }
    }
    if (any)
        emit Wanted();
}

void JobQueue::RemoveSelected()
{
    const QList<int> ids = SelectedIds();
    for (int row = int(m_jobs.size()) - 1; row >= 0; --row) {
        if (ids.contains(m_jobs[row].id) && m_jobs[row].state != Job::State::Running) {
            m_jobs.removeAt(row);
            delete m_list->takeTopLevelItem(row);
        }
    }
}

void JobQueue::RemoveFinished()
{
    // Runs backwards because a removal shifts the later rows up: going forwards, with rows 0 and 1
    // both done, removing 0 would make the loop miss the other.
    for (int row = int(m_jobs.size()) - 1; row >= 0; --row) {
        if (m_jobs[row].state == Job::State::Done) {
            m_jobs.removeAt(row);
            // takeTopLevelItem hands the item over to the caller, who must delete it.
            delete m_list->takeTopLevelItem(row);
        }
    }
}

QJsonArray JobQueue::ToJson() const
{
    QJsonArray out;
    for (const Job &job : m_jobs) {
        out.append(QJsonObject {{QStringLiteral("upload"), job.upload},
            {QStringLiteral("site"), job.site}, {QStringLiteral("remoteFolder"), job.remoteFolder},
            {QStringLiteral("remoteName"), job.remoteName},
            {QStringLiteral("remoteFolderBytes"),
                QString::fromLatin1(job.remoteFolderBytes.toBase64())},
            {QStringLiteral("remoteNameBytes"),
                QString::fromLatin1(job.remoteNameBytes.toBase64())},
            {QStringLiteral("localPath"), job.localPath}, {QStringLiteral("size"), job.size},
            {QStringLiteral("sourceTime"), job.sourceTime.toString(Qt::ISODate)},
            {QStringLiteral("state"), StateKey(job.state)}, {QStringLiteral("detail"), job.detail},
            {QStringLiteral("done"), job.done}, {QStringLiteral("partial"), job.partial}});
    }
    return out;
}

void JobQueue::Restore(const QJsonArray &stored)
{
    m_jobs.clear();
    m_list->clear();
    for (const QJsonValue &v : stored) {
        const QJsonObject o = v.toObject();
        Job job;
        job.id = m_nextId++;
        job.upload = o.value(QStringLiteral("upload")).toBool();
        job.site = o.value(QStringLiteral("site")).toString();
        job.remoteFolder = o.value(QStringLiteral("remoteFolder")).toString();
        job.remoteName = o.value(QStringLiteral("remoteName")).toString();
        job.remoteFolderBytes = QByteArray::fromBase64(
            o.value(QStringLiteral("remoteFolderBytes")).toString().toLatin1());
        job.remoteNameBytes = QByteArray::fromBase64(
            o.value(QStringLiteral("remoteNameBytes")).toString().toLatin1());
        job.localPath = o.value(QStringLiteral("localPath")).toString();
        job.size = qint64(o.value(QStringLiteral("size")).toDouble(-1));
        job.sourceTime
            = QDateTime::fromString(o.value(QStringLiteral("sourceTime")).toString(), Qt::ISODate);
        job.state = StateOfKey(o.value(QStringLiteral("state")).toString());
        if (job.state == Job::State::Running)
            job.state = Job::State::Cancelled;
        job.detail = o.value(QStringLiteral("detail")).toString();
        job.done = qint64(o.value(QStringLiteral("done")).toDouble());
        job.partial = qint64(o.value(QStringLiteral("partial")).toDouble());
        if (job.localPath.isEmpty() || !job.remoteFolder.startsWith(QLatin1Char('/')))
            continue;
        m_jobs.append(job);
        auto *item = new QTreeWidgetItem(m_list);
        item->setData(Name, Qt::UserRole, job.id);
        Refresh(int(m_jobs.size()) - 1);
    }
}

} // namespace formhost
