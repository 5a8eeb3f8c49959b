// SPDX-License-Identifier: Apache-2.0
// The workbench's remote pane: the entries of one server folder, with the
// folder's path, and the buttons that act on the server.

#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QWidget>

class QLabel;
class QMimeData;
class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace formhost {

// One listed entry as the pane shows it.
struct RemoteItem
{
    QString name; // as shown and sent back (UTF-8 or one byte a character, as the engine sends)
    QByteArray bytes; // as the server listed it
    bool folder = false;
    bool link = false;
    qint64 size = -1; // -1: unknown
    QDateTime modified; // UTC; invalid when unknown
};

// Absolute server paths: joined and walked up as text, never resolved
// against a current folder.
QString JoinRemote(const QString &folder, const QString &name);
QString RemoteParent(const QString &path);

class RemotePane : public QWidget
{
    Q_OBJECT
public:
    explicit RemotePane(QWidget *parent = nullptr);

    // The folder shown, as the session sends it.
    QString Folder() const { return m_folder; }
    // Shows a folder's entries (folders first in every order, names in
    // natural order); shown is the folder's path as the user reads it.
    void Show(const QString &folder, const QString &shown, const QList<RemoteItem> &items);
    void Clear();
    QList<RemoteItem> Selected() const;
    // What a drag of the selection carries: the folder and its entries.
    QMimeData *DragData() const;
    // Reads DragData's format; false for anything else.
    static bool ReadDragData(const QMimeData *data, QString &folder, QList<RemoteItem> &items);
    QList<RemoteItem> Items() const { return m_items; }
    QTreeWidget *List() const { return m_list; }
    QLineEdit *PathField() const { return m_path; }
    void SetNote(const QString &text);
    // "disconnected" over the list when the connection is gone; empty clears.
    void SetState(const QString &text);
    QLineEdit *FilterField() const { return m_filter; }
    // Browsing and commands off while a call runs or while not connected.
    void SetLive(bool live);

signals:
    // A folder as the session sends it (Up, Refresh).
    void OpenRequested(const QString &folder);
    // A listed folder or link opened; a path typed in the path field.
    void OpenItemRequested(const RemoteItem &item);
    void OpenTypedRequested(const QString &typed);
    void DownloadRequested();
    void NewFolderRequested();
    void RenameRequested();
    void DeleteRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void OpenCurrent();
    void ApplyFilter();

    QLineEdit *m_path;
    QLineEdit *m_filter;
    QLabel *m_state;
    QTreeWidget *m_list;
    QLabel *m_note;
    QList<QPushButton *> m_buttons;
    QString m_folder;
    QList<RemoteItem> m_items;
};

} // namespace formhost
