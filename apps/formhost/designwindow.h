// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "hostwindow.h"

#include <QPointer>

class QDialog;
class QListWidget;

namespace host {
class PropertyPage;
}

namespace formhost {

// Design mode (Ambient.UserMode False): place new controls, open the
// property page of the selected engine, set properties by name, save the
// form and open it again.
class DesignWindow : public HostWindow
{
    Q_OBJECT
public:
    explicit DesignWindow(ComponentLibraries &libraries);

protected:
    host::Control *PropertyTarget() const override;
    bool ScriptCommand(const QString &verb, const QString &rest) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void RefreshList();
    QList<Placed> Selection() const;
    void OpenPage();
    void ClosePage();
    bool ApplyPage();
    void PlaceClass(const QString &className);
    void NewForm();
    void OpenDialog();
    void Save(bool askPath);
    void RemoveSelected();

    QListWidget *m_list = nullptr;
    QPointer<QDialog> m_pageDialog;
    QPointer<host::PropertyPage> m_page;
    QPushButton *m_pageApply = nullptr;
};

} // namespace formhost
