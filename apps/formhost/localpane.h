// SPDX-License-Identifier: Apache-2.0
// The workbench's local pane: a folder of this machine through
// QFileSystemModel (folders first, names in natural order, a filter), with
// its own path field and the local commands (new folder, rename, delete).

#pragma once

#include <QModelIndex>
#include <QStringList>
#include <QWidget>

#include <functional>

class QFileSystemModel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTreeView;

namespace formhost {

class LocalPane : public QWidget
{
    Q_OBJECT
public:
    explicit LocalPane(QWidget *parent = nullptr);

    QString Folder() const { return m_folder; }
    // Shows folder; false (and nothing changes) when it is not one.
    bool Open(const QString &folder);
    // Reads the folder again (sizes and times after a transfer).
    void Refresh();
    // Absolute paths of the selected entries.
    QStringList Selected() const;
    QTreeView *View() const { return m_view; }
    QFileSystemModel *Model() const { return m_model; }
    // The view's index of a path (the view sorts and filters the model).
    QModelIndex ViewIndex(const QString &path) const;
    QPushButton *UploadButton() const { return m_upload; }
    QLineEdit *FilterField() const { return m_filter; }

    // The window's questions (a confirmation, a name).
    void SetQuestions(std::function<bool(const QString &)> confirm,
        std::function<QString(const QString &, const QString &)> ask);
    void NewFolder();
    void RenameSelected();
    void DeleteSelected();

signals:
    void UploadRequested();
    void Message(const QString &text, bool failure);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void OpenCurrent();

    QLineEdit *m_path;
    QLineEdit *m_filter;
    QTreeView *m_view;
    QFileSystemModel *m_model;
    QSortFilterProxyModel *m_proxy;
    QPushButton *m_upload;
    QString m_folder;
    std::function<bool(const QString &)> m_confirm;
    std::function<QString(const QString &, const QString &)> m_ask;
};

} // namespace formhost
