// SPDX-License-Identifier: Apache-2.0
// The remote pane: a sortable list of one server folder's entries, its path
// field and the buttons for the server's side.

#include "remotepane.h"

#include "naturalorder.h"
#include "panekeys.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace formhost {

namespace {

// Shows one server folder as a sortable, filterable list and turns clicks, keys and drags into
// signals; it sends nothing to the server itself. Show keeps the entries in m_items and gives each
// row the index of its entry, by which Selected and OpenCurrent find the entry again however the
// rows are sorted. DragData and ReadDragData are the two ends of one JSON format that carries the
// folder and the picked entries. SetLive switches the buttons and the path field, and the path
// field's enabled state in turn decides whether the list opens anything.
enum Column { Name, Kind, Size, Modified };
// Position of the row's entry in m_items, kept in the Name column.
constexpr int IndexRole = Qt::UserRole;
// The value a column sorts by where its text would sort wrongly: bytes for Size, seconds for
// Modified. Name and Kind have none.
constexpr int SortRole = Qt::UserRole + 1;

constexpr int FolderRole = Qt::UserRole + 2;

// Folders above files in either order; sizes and times by value; names in
// natural order ("file2" before "file10").
class EntryItem : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Compares folder against file first, then the sort values of the chosen column, then the
    // names. Name and Kind go straight to the names, as do equal sizes or times, so a sort by Kind
    // lists links and files mixed by name.
    bool operator<(const QTreeWidgetItem &other) const override
    {
        QTreeWidget *tree = treeWidget();
        const int column = tree ? tree->sortColumn() : 0;
        const bool descending = tree && tree->header()->sortIndicatorOrder() == Qt::DescendingOrder;
        const bool a = data(Name, FolderRole).toBool(), b = other.data(Name, FolderRole).toBool();
        // A descending sort turns the comparison round, so the answer is turned here as well: a
        // folder against a file gives true when ascending and false when descending, and the
        // folder ends up on top both times.
        if (a != b)
            return descending ? !a : a;
        const QVariant x = data(column, SortRole), y = other.data(column, SortRole);
        if (x.isValid() && y.isValid() && x != y)
            return QVariant::compare(x, y) == QPartialOrdering::Less;
        return NaturalCompare(text(Name), other.text(Name)) < 0;
    }
};

const QString DragFormat = QStringLiteral("application/x-formhost-remote-entries");

// The server list: a drag carries the pane's folder and the picked entries.
class RemoteList : public QTreeWidget
{
public:
    explicit RemoteList(RemotePane *pane)
        : m_pane(pane)
    { }

protected:
    QStringList mimeTypes() const override { return {DragFormat}; }
    // The rows handed in are not used: the pane builds the data from its own selection, where the
    // names' bytes are known.
    QMimeData *mimeData(const QList<QTreeWidgetItem *> &) const override
    {
        return m_pane->DragData();
    }

private:
    RemotePane *m_pane;
};

} // namespace

// Puts exactly one slash between the parts when folder ends in at most one: /pub and a give
// /pub/a, and so do /pub/ and a. An empty folder counts as the root, so the result stays absolute.
QString JoinRemote(const QString &folder, const QString &name)
{
    if (folder.isEmpty() || folder == QLatin1String("/"))
        return QLatin1Char('/') + name;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Trailing slashes go first: /pub/a// becomes /pub/a and yields /pub. For /pub the last slash is
// at 0, and for a text without a slash it is -1; both yield the root, so the result is never empty
// and going up from the root stays there.
QString RemoteParent(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : p.left(slash);
}

// Builds the widgets and wires them to the pane's signals. The pane starts switched off; whoever
// owns it turns it on with SetLive.
RemotePane::RemotePane(QWidget *parent)
    : QWidget(parent)
{
    m_path = new QLineEdit;
    m_path->setObjectName(QStringLiteral("remotepath"));
    m_path->setPlaceholderText(tr("Server folder (absolute)"));
    m_path->setToolTip(tr("The server folder shown; type an absolute path and press Enter"));
    connect(m_path, &QLineEdit::returnPressed, this,
        [this] { emit OpenTypedRequested(m_path->text().trimmed()); });

    // Enters each button in m_buttons, which is how SetLive reaches it. A button made without this
    // helper would stay clickable during a call.
    auto button = [this](const char *name, const QString &caption, const QString &tip) {
        auto *b = new QPushButton(caption);
        b->setObjectName(QString::fromLatin1(name));
        b->setToolTip(tip);
        m_buttons.append(b);
        return b;
    };
    QPushButton *up = button("RemoteUp", tr("Up"), tr("The parent folder (Backspace)"));
    QPushButton *refresh = button("RemoteRefresh", tr("Refresh"), tr("List the folder again (F5)"));
    // The folder is read at the click, not when the connection is made, so Up and Refresh follow
    // what Show set last.
    connect(
        up, &QPushButton::clicked, this, [this] { emit OpenRequested(RemoteParent(m_folder)); });
    connect(refresh, &QPushButton::clicked, this, [this] { emit OpenRequested(m_folder); });

    m_list = new RemoteList(this);
    m_list->setObjectName(QStringLiteral("remotelist"));
    m_list->setHeaderLabels({tr("Name"), tr("Kind"), tr("Size"), tr("Modified")});
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setSortingEnabled(true);
    m_list->sortByColumn(Name, Qt::AscendingOrder);
    m_list->setDragEnabled(true);
    m_list->setDragDropMode(QAbstractItemView::DragDrop);
    m_list->header()->setSectionResizeMode(Name, QHeaderView::Stretch);
    for (const int column : {Kind, Size, Modified})
        m_list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    m_list->header()->setStretchLastSection(false);
    // Lets eventFilter see Backspace and Enter before the list uses them itself.
    m_list->installEventFilter(this);
    connect(m_list, &QTreeWidget::itemActivated, this, [this] { OpenCurrent(); });

    QPushButton *download = button("Download", tr("&Download"),
        tr("Queue the selected files and folders for download (Ctrl+D)"));
    QPushButton *mkdir = button("RemoteNewFolder", tr("New folder"), tr("Make a folder here"));
    QPushButton *rename
        = button("RemoteRename", tr("Rename"), tr("Rename the selected entry (F2)"));
    QPushButton *remove = button("RemoteDelete", tr("Delete"), tr("Delete the selection (Delete)"));
    connect(download, &QPushButton::clicked, this, &RemotePane::DownloadRequested);
    connect(mkdir, &QPushButton::clicked, this, &RemotePane::NewFolderRequested);
    connect(rename, &QPushButton::clicked, this, &RemotePane::RenameRequested);
    connect(remove, &QPushButton::clicked, this, &RemotePane::DeleteRequested);

    m_filter = new QLineEdit;
    m_filter->setObjectName(QStringLiteral("remotefilter"));
    m_filter->setPlaceholderText(tr("Filter names"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setMaximumWidth(180);
    connect(m_filter, &QLineEdit::textChanged, this, &RemotePane::ApplyFilter);
    m_state = new QLabel;
    m_state->setObjectName(QStringLiteral("remotestate"));
    m_state->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    m_state->hide();
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QWidget::customContextMenuRequested, this,
        [this, download, mkdir, rename, remove, refresh](QPoint at) {
            QMenu menu(this);
            // The menu has no logic of its own: an entry clicks its button and is greyed when the
            // button is. The ampersand that marks a button's shortcut is taken out of the caption.
            for (QPushButton *b : {download, mkdir, rename, remove, refresh}) {
                QAction *a
                    = menu.addAction(b->text().remove(QLatin1Char('&')), b, &QPushButton::click);
                a->setEnabled(b->isEnabled());
            }
            // The position comes in the viewport's coordinates, below the header, so it is mapped
            // from there and not from the list.
            menu.exec(m_list->viewport()->mapToGlobal(at));
        });
    m_note = new QLabel;
    m_note->setObjectName(QStringLiteral("remotenote"));
    m_note->setTextFormat(Qt::PlainText);

    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Server:")));
    top->addWidget(m_path, 1);
    top->addWidget(up);
    top->addWidget(refresh);
    top->addWidget(m_filter);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(download);
    bottom->addWidget(mkdir);
    bottom->addWidget(rename);
    bottom->addWidget(remove);
    bottom->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(m_state);
    layout->addWidget(m_list, 1);
    layout->addWidget(m_note);
    layout->addLayout(bottom);
    setTabOrder(m_path, m_list);
    SetLive(false);
}

// Replaces the whole content. The folder is kept as the session sends it for later commands, while
// shown goes to the path field.
void RemotePane::Show(const QString &folder, const QString &shown, const QList<RemoteItem> &items)
{
    m_folder = folder;
    m_items = items;
    m_path->setText(shown);
    m_path->setToolTip(shown);
    // With sorting on, a row could move as soon as its texts are set, and the list would be sorted
    // again and again while it fills.
    m_list->setSortingEnabled(false);
    m_list->clear();
    const QLocale locale;
    for (int i = 0; i < items.size(); ++i) {
        const RemoteItem &e = items[i];
        auto *item = new EntryItem(m_list);
        item->setText(Name, e.name);
        item->setData(Name, IndexRole, i);
        item->setData(Name, FolderRole, e.folder);
        item->setToolTip(Name, e.name);
        item->setText(Kind, e.folder ? tr("Folder") : e.link ? tr("Link") : tr("File"));
        // An unknown size and a folder's size stay blank, but both still get -1 as the sort value
        // below, so they sort under a file of 0 bytes.
        if (e.size >= 0 && !e.folder) {
            item->setText(Size, locale.toString(e.size));
            item->setTextAlignment(Size, Qt::AlignRight | Qt::AlignVCenter);
        }
        item->setData(Size, SortRole, e.folder ? qint64(-1) : e.size);
        if (e.modified.isValid()) {
            item->setText(
                Modified, e.modified.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")));
            // The text is in local time and cut to minutes; the seconds since the epoch keep the
            // true order of two files changed within the same minute.
            item->setData(Modified, SortRole, e.modified.toSecsSinceEpoch());
        }
    }
    // Switching it on sorts at once by the column and direction chosen before. The filter comes
    // next, as the new rows all start out visible.
    m_list->setSortingEnabled(true);
    ApplyFilter();
    // Makes the first row current without selecting it: the arrow keys and Enter have a place to
    // start, yet Selected stays empty until the user picks something.
    if (m_list->topLevelItemCount() > 0)
        m_list->setCurrentItem(m_list->topLevelItem(0), 0, QItemSelectionModel::NoUpdate);
}

void RemotePane::Clear()
{
    m_items.clear();
    m_list->clear();
    m_folder.clear();
    m_path->clear();
}

// A row's index always fits m_items, because Show and Clear replace the rows and the entries
// together.
QList<RemoteItem> RemotePane::Selected() const
{
    QList<RemoteItem> picked;
    for (QTreeWidgetItem *item : m_list->selectedItems())
        picked.append(m_items.value(item->data(Name, IndexRole).toInt()));
    return picked;
}

// The caller owns the result. An empty selection still gives data, with an empty entry list that
// ReadDragData turns down.
QMimeData *RemotePane::DragData() const
{
    QJsonArray entries;
    for (const RemoteItem &item : Selected()) {
        // The listed bytes travel as Base64, since JSON holds Unicode text and a server's name may
        // be in another encoding.
        entries.append(QJsonObject {{QStringLiteral("name"), item.name},
            {QStringLiteral("bytes"), QString::fromLatin1(item.bytes.toBase64())},
            {QStringLiteral("folder"), item.folder}, {QStringLiteral("size"), item.size}});
    }
    auto *data = new QMimeData;
    data->setData(DragFormat,
        QJsonDocument(QJsonObject {{QStringLiteral("folder"), m_folder},
                          {QStringLiteral("entries"), entries}})
            .toJson(QJsonDocument::Compact));
    return data;
}

// Damaged JSON reads as an empty object, which leaves the folder empty and gives false. Both
// output values may have been changed by then, so they count only when the result is true. Links
// and times are not carried and keep their defaults.
bool RemotePane::ReadDragData(const QMimeData *data, QString &folder, QList<RemoteItem> &items)
{
    if (!data || !data->hasFormat(DragFormat))
        return false;
    const QJsonObject top = QJsonDocument::fromJson(data->data(DragFormat)).object();
    folder = top.value(QStringLiteral("folder")).toString();
    items.clear();
    for (const QJsonValue &v : top.value(QStringLiteral("entries")).toArray()) {
        RemoteItem item;
        item.name = v[QStringLiteral("name")].toString();
        item.bytes = QByteArray::fromBase64(v[QStringLiteral("bytes")].toString().toLatin1());
        item.folder = v[QStringLiteral("folder")].toBool();
        // A missing size becomes -1, the value for unknown. The number passes through a double,
        // which is exact for whole numbers up to 2 to the power of 53.
        item.size = qint64(v[QStringLiteral("size")].toDouble(-1));
        items.append(item);
    }
    // A relative folder is refused, because paths are joined as text and have no current folder to
    // start from.
    return folder.startsWith(QLatin1Char('/')) && !items.isEmpty();
}

void RemotePane::SetNote(const QString &text)
{
    m_note->setText(text);
}

void RemotePane::SetState(const QString &text)
{
    m_state->setText(text);
    m_state->setVisible(!text.isEmpty());
}

// Rows are hidden, not removed, so their indexes stay valid and clearing the field brings them
// back without a new listing.
void RemotePane::ApplyFilter()
{
    const QString wanted = m_filter->text().trimmed();
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = m_list->topLevelItem(i);
        item->setHidden(
            !wanted.isEmpty() && !item->text(Name).contains(wanted, Qt::CaseInsensitive));
    }
}

// The list and the filter stay usable for reading while the rest is off.
void RemotePane::SetLive(bool live)
{
    for (QPushButton *b : std::as_const(m_buttons))
        b->setEnabled(live);
    m_path->setEnabled(live);
}

// Double clicks and Enter both end here. The list itself is never disabled, so the path field's
// state stands for whether browsing is allowed. A plain file does nothing; a link is passed on, as
// it may lead to a folder.
void RemotePane::OpenCurrent()
{
    QTreeWidgetItem *item = m_list->currentItem();
    if (!item || !m_path->isEnabled())
        return;
    const RemoteItem e = m_items.value(item->data(Name, IndexRole).toInt());
    if (e.folder || e.link)
        emit OpenItemRequested(e);
}

// A key used here is reported as handled, so the list does not act on it as well and Enter cannot
// open an entry twice. While the pane is off, keys take their usual way through the list.
bool RemotePane::eventFilter(QObject *watched, QEvent *event)
{
    const PaneKey key = watched == m_list && m_path->isEnabled() ? PaneKeyOf(event) : PaneKey::None;
    if (key == PaneKey::Up)
        emit OpenRequested(RemoteParent(m_folder));
    else if (key == PaneKey::Open)
        OpenCurrent();
    return key != PaneKey::None || QWidget::eventFilter(watched, event);
}

} // namespace formhost
