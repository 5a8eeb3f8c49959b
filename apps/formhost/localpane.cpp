// SPDX-License-Identifier: Apache-2.0
// The local pane: QFileSystemModel under a tree view that shows one folder
// at a time, a path field and the Upload button.

#include "localpane.h"

#include "panekeys.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace formhost {

LocalPane::LocalPane(QWidget *parent)
    : QWidget(parent)
{
    m_model = new QFileSystemModel(this);
    m_model->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    m_model->setReadOnly(true);
    m_model->setRootPath(QString());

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
    m_view->setModel(m_model);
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

    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Local:")));
    top->addWidget(m_path, 1);
    top->addWidget(up);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_upload);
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
    m_view->setRootIndex(m_model->index(m_folder));
    m_path->setText(QDir::toNativeSeparators(m_folder));
    return true;
}

QStringList LocalPane::Selected() const
{
    QStringList paths;
    for (const QModelIndex &index : m_view->selectionModel()->selectedRows(0))
        paths.append(m_model->filePath(index));
    return paths;
}

void LocalPane::OpenCurrent()
{
    const QModelIndex index = m_view->currentIndex();
    if (index.isValid() && m_model->isDir(index))
        Open(m_model->filePath(index));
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
    return key != PaneKey::None || QWidget::eventFilter(watched, event);
}

} // namespace formhost
