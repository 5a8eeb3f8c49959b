// SPDX-License-Identifier: Apache-2.0
// The workbench's local pane: a folder of this machine through
// QFileSystemModel, with its own path field.

#pragma once

#include <QStringList>
#include <QWidget>

class QFileSystemModel;
class QLineEdit;
class QPushButton;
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
    // Absolute paths of the selected entries.
    QStringList Selected() const;
    QTreeView *View() const { return m_view; }
    QFileSystemModel *Model() const { return m_model; }
    QPushButton *UploadButton() const { return m_upload; }

signals:
    void UploadRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void OpenCurrent();

    QLineEdit *m_path;
    QTreeView *m_view;
    QFileSystemModel *m_model;
    QPushButton *m_upload;
    QString m_folder;
};

} // namespace formhost
