// SPDX-License-Identifier: Apache-2.0
// The local pane: QFileSystemModel under a sorting and filtering proxy and a
// tree view that shows one folder at a time, a path field, the Upload button
// and the local commands.

#include "localpane.h"

#include "naturalorder.h"
#include "panekeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <QVBoxLayout>

namespace formhost {

namespace {

// Folders above files in either order, names in natural order, sizes and
// times by value; the filter applies to the shown folder's entries only.
class LocalOrder : public QSortFilterProxyModel
{
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    QString folder;
    QString wanted;

protected:
    bool lessThan(const QModelIndex &a, const QModelIndex &b) const override
    {
        auto *model = static_cast<QFileSystemModel *>(sourceModel());
        const bool da = model->isDir(a), db = model->isDir(b);
        if (da != db)
            return sortOrder() == Qt::AscendingOrder ? da : !da;
        if (a.column() == 1 && model->size(a) != model->size(b))
            return model->size(a) < model->size(b);
        if (a.column() == 3 && model->lastModified(a) != model->lastModified(b))
            return model->lastModified(a) < model->lastModified(b);
        return NaturalCompare(model->fileName(a), model->fileName(b)) < 0;
    }
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override
    {
        auto *model = static_cast<QFileSystemModel *>(sourceModel());
        if (wanted.isEmpty() || model->filePath(parent) != folder)
            return true;
        return model->fileName(model->index(row, 0, parent)).contains(wanted, Qt::CaseInsensitive);
    }
};

QFileSystemModel *NewModel(QObject *parent)
{
    auto *model = new QFileSystemModel(parent);
    model->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    model->setReadOnly(true);
    model->setRootPath(QString());
    return model;
}

} // namespace

LocalPane::LocalPane(QWidget *parent)
    : QWidget(parent)
{
    m_model = NewModel(this);
    m_proxy = new LocalOrder(this);
    m_proxy->setSourceModel(m_model);
    m_proxy->setDynamicSortFilter(true);

    m_path = new QLineEdit;
    m_path->setObjectName(QStringLiteral("localpath"));
    m_path->setToolTip(tr("The local folder shown; type a path and press Enter"));
    connect(m_path, &QLineEdit::returnPressed, this, [this] {
        if (!Open(m_path->text().trimmed()))
            m_path->setText(m_folder);
    });
    auto *up = new QPushButton(tr("Up"));
    up->setObjectName(QStringLiteral("LocalUp"));
    up->setToolTip(tr("The parent folder (Backspace)"));
    connect(up, &QPushButton::clicked, this, [this] {
        QDir d(m_folder);
        if (d.cdUp())
            Open(d.absolutePath());
    });

    m_view = new QTreeView;
    m_view->setObjectName(QStringLiteral("locallist"));
    m_view->setModel(m_proxy);
    m_view->setRootIsDecorated(false);
    m_view->setItemsExpandable(false);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setSortingEnabled(true);
    m_view->sortByColumn(0, Qt::AscendingOrder);
    m_view->setDragEnabled(true);
    m_view->setDragDropMode(QAbstractItemView::DragDrop);
    m_view->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_view->header()->setStretchLastSection(false);
    m_view->installEventFilter(this);
    connect(m_view, &QTreeView::activated, this, [this] { OpenCurrent(); });

    m_upload = new QPushButton(tr("&Upload"));
    m_upload->setObjectName(QStringLiteral("Upload"));
    m_upload->setToolTip(tr("Queue the selected files and folders for upload (Ctrl+U)"));
    m_upload->setEnabled(false);
    connect(m_upload, &QPushButton::clicked, this, &LocalPane::UploadRequested);
    m_filter = new QLineEdit;
    m_filter->setObjectName(QStringLiteral("localfilter"));
    m_filter->setPlaceholderText(tr("Filter names"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setMaximumWidth(180);
    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString &text) {
        static_cast<LocalOrder *>(m_proxy)->wanted = text.trimmed();
        m_proxy->invalidate();
        Open(m_folder);
    });
    const struct
    {
        const char *name;
        const char *caption;
        const char *tip;
        void (LocalPane::*action)();
    } commands[] = {
        {"LocalNewFolder", "New folder", "Make a folder here", &LocalPane::NewFolder},
        {"LocalRename", "Rename", "Rename the selected entry", &LocalPane::RenameSelected},
        {"LocalDelete", "Delete", "Delete the selection from this machine",
            &LocalPane::DeleteSelected},
        {"LocalRefresh", "Refresh", "Read the folder again", &LocalPane::Refresh},
    };
    QList<QPushButton *> made;
    for (const auto &c : commands) {
        auto *b = new QPushButton(tr(c.caption));
        b->setObjectName(QString::fromLatin1(c.name));
        b->setToolTip(tr(c.tip));
        connect(b, &QPushButton::clicked, this, c.action);
        made.append(b);
    }
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, this, [this, made](QPoint at) {
        QMenu menu(this);
        for (QPushButton *b : QList<QPushButton *> {m_upload} + made) {
            QAction *a = menu.addAction(b->text().remove(QLatin1Char('&')), b, &QPushButton::click);
            a->setEnabled(b->isEnabled());
        }
        menu.exec(m_view->viewport()->mapToGlobal(at));
    });

    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Local:")));
    top->addWidget(m_path, 1);
    top->addWidget(up);
    top->addWidget(m_filter);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_upload);
    for (QPushButton *b : made)
        bottom->addWidget(b);
    bottom->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(m_view, 1);
    layout->addLayout(bottom);
    Open(QDir::homePath());
}

bool LocalPane::Open(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir())
        return false;
    m_folder = info.absoluteFilePath();
    static_cast<LocalOrder *>(m_proxy)->folder = m_folder;
    m_view->setRootIndex(m_proxy->mapFromSource(m_model->index(m_folder)));
    m_path->setText(QDir::toNativeSeparators(m_folder));
    return true;
}

QStringList LocalPane::Selected() const
{
    QStringList paths;
    for (const QModelIndex &index : m_view->selectionModel()->selectedRows(0))
        paths.append(m_model->filePath(m_proxy->mapToSource(index)));
    return paths;
}

void LocalPane::OpenCurrent()
{
    const QModelIndex index = m_proxy->mapToSource(m_view->currentIndex());
    if (index.isValid() && m_model->isDir(index))
        Open(m_model->filePath(index));
}

QModelIndex LocalPane::ViewIndex(const QString &path) const
{
    return m_proxy->mapFromSource(m_model->index(path));
}

void LocalPane::Refresh()
{
    // The model's cache keeps old sizes and times: a new model reads afresh.
    QFileSystemModel *old = m_model;
    m_model = NewModel(this);
    m_proxy->setSourceModel(m_model);
    old->deleteLater();
    Open(m_folder);
}

void LocalPane::SetQuestions(std::function<bool(const QString &)> confirm,
    std::function<QString(const QString &, const QString &)> ask)
{
    m_confirm = std::move(confirm);
    m_ask = std::move(ask);
}

void LocalPane::NewFolder()
{
    const QString name
        = m_ask(tr("Name of the new local folder in %1:").arg(m_folder), QString()).trimmed();
    if (name.isEmpty())
        return;
    if (name.contains(QLatin1Char('/')) || name == QLatin1String("..")
        || name == QLatin1String(".")) {
        emit Message(tr("\"%1\" cannot name a folder: no / or ..").arg(name), true);
        return;
    }
    if (!QDir(m_folder).mkdir(name))
        emit Message(tr("New local folder failed: cannot make %1 in %2").arg(name, m_folder), true);
    else
        emit Message(tr("Made the local folder %1").arg(name), false);
    Refresh();
}

void LocalPane::RenameSelected()
{
    const QStringList picked = Selected();
    if (picked.size() != 1) {
        emit Message(tr("Select one entry in the local pane to rename"), true);
        return;
    }
    const QFileInfo info(picked.first());
    const QString to
        = m_ask(tr("New name for %1:").arg(info.fileName()), info.fileName()).trimmed();
    if (to.isEmpty() || to == info.fileName())
        return;
    if (to.contains(QLatin1Char('/')) || to == QLatin1String("..") || to == QLatin1String(".")) {
        emit Message(tr("\"%1\" cannot be a name: no / or ..").arg(to), true);
        return;
    }
    const QString target = info.dir().filePath(to);
    if (QFileInfo::exists(target) || !QFile::rename(info.filePath(), target))
        emit Message(tr("Rename failed: %1 exists or cannot be written").arg(to), true);
    else
        emit Message(tr("Renamed %1 to %2").arg(info.fileName(), to), false);
    Refresh();
}

void LocalPane::DeleteSelected()
{
    const QStringList picked = Selected();
    if (picked.isEmpty()) {
        emit Message(tr("Select what to delete in the local pane first"), true);
        return;
    }
    QStringList names;
    for (const QString &p : picked)
        names.append(QFileInfo(p).fileName());
    if (!m_confirm(tr("Delete %1 from this machine?").arg(names.join(QStringLiteral(", ")))))
        return;
    for (const QString &p : picked) {
        const QFileInfo info(p);
        // A link goes as a link: what it points to stays.
        const bool gone
            = info.isDir() && !info.isSymLink() ? QDir(p).removeRecursively() : QFile::remove(p);
        if (!gone) {
            emit Message(tr("Delete failed: %1 cannot be removed").arg(p), true);
            Refresh();
            return;
        }
    }
    emit Message(tr("Deleted %1").arg(names.join(QStringLiteral(", "))), false);
    Refresh();
}

bool LocalPane::eventFilter(QObject *watched, QEvent *event)
{
    const PaneKey key = watched == m_view ? PaneKeyOf(event) : PaneKey::None;
    if (key == PaneKey::Up) {
        QDir d(m_folder);
        if (d.cdUp())
            Open(d.absolutePath());
    } else if (key == PaneKey::Open) {
        OpenCurrent();
    }
    // A handled key is kept from the view, which would otherwise answer Enter with its activated
    // signal and run OpenCurrent again.
    return key != PaneKey::None || QWidget::eventFilter(watched, event);
}

} // namespace formhost
