// SPDX-License-Identifier: Apache-2.0
// The base of formhost's two windows: the container the controls see, the
// form area and its layout, forms on disk, the message line, the log, the
// property row and the script runner.

#pragma once

#include "components.h"

#include "forms/control.h"
#include "forms/form.h"

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QTextStream>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace formhost {

// A control placed on the form.
struct Placed
{
    QString className;
    QString name;
    host::Control *control = nullptr;
};

// What the run and design windows share: the container the controls see,
// the form area, loading and saving forms, the message line, the log, the
// "set a property by name" row and the script runner used by tests.
class HostWindow : public QMainWindow, public host::Container
{
    Q_OBJECT
public:
    HostWindow(ComponentLibraries &libraries, bool userMode);
    ~HostWindow() override;

    // host::Container
    bool UserMode() const override { return m_userMode; }
    void PropertyChanged(host::Control *control, const QString &name) override;
    void ReportError(host::Control *control, const host::RuntimeError &error) override;

    // Places the controls of a stored form (ReadProperties); false with a
    // message shown when the form cannot be read.
    bool OpenForm(const QString &path);
    // Stores the form (WriteProperties); false with a message shown.
    bool SaveForm(const QString &path);

    // Runs a script of commands (see main.cpp) once the window is up, then
    // quits the application with 0, or 3 when a line could not be run.
    void RunScript(const QString &path);

protected:
    // A new control of className (InitProperties), or nullptr with a message.
    host::Control *PlaceNew(const QString &className);
    host::Control *Place(const QString &className, const QString &name, float left, float top,
        const host::PropertyBag *bag);
    void RemoveAll();
    host::Control *FirstOf(const QString &className) const;
    // A new object of className from the loaded libraries as a T, or nullptr
    // with a message: the library's reason, or `notAT` when it made another
    // kind of object.
    template<class T> T *CreateAs(const QString &className, const QString &notAT);

    // Lays the window out: `side` beside the form area (in a box titled
    // formTitle) on top, the `rows` one under another below them, and last
    // the log under logCaption, taking the height that is left.
    void LayOut(QWidget *side, const QString &formTitle, const QList<QWidget *> &rows,
        const QString &logCaption);
    QString UniqueName(const QString &className) const;

    // Shows text on the message line and in the log; a failure in red.
    void ShowMessage(const QString &text, bool failure = false);
    void Log(const QString &line);
    // The control the property row acts on.
    virtual host::Control *PropertyTarget() const = 0;
    void UpdatePropertyNames();

    // One script command; false when it is not known or cannot be run.
    virtual bool ScriptCommand(const QString &verb, const QString &rest);
    void Print(const QString &line);

    void closeEvent(QCloseEvent *event) override;

    ComponentLibraries &m_libraries;
    QList<Placed> m_controls;
    QWidget *m_formArea = nullptr;
    QLabel *m_message = nullptr;
    QPlainTextEdit *m_log = nullptr;
    QWidget *m_propertyRow = nullptr;
    QComboBox *m_propertyName = nullptr;
    QLineEdit *m_propertyValue = nullptr;
    QPushButton *m_setProperty = nullptr;
    QString m_formPath;
    QString m_formCaption;
    bool m_dirty = false;
    bool m_scripted = false;

private:
    void SetPropertyFromRow();
    void ScriptMain(const QString &path);
    bool m_userMode;
};

// Text for the log, the message line and the script's output: control
// characters (C0, DEL, C1), which a server's reply may hold, shown as \xNN.
QString ShownText(const QString &text);

// A message line (a label of one status) that wraps, is at most three rows
// high and never widens the window; SetMessageLine shows a text on it, a
// long one cut with its whole in the tooltip.
void FitMessageLine(QLabel *label);
void SetMessageLine(QLabel *label, const QString &text);

// Text of a value for the screen: the Password property is never shown.
QString ShownValue(const QString &property, const QString &value);

template<class T> T *HostWindow::CreateAs(const QString &className, const QString &notAT)
{
    QString error;
    QObject *object = m_libraries.Create(className, &error);
    if (auto *wanted = qobject_cast<T *>(object))
        return wanted;
    delete object;
    ShowMessage(error.isEmpty() ? notAT : error, true);
    return nullptr;
}

} // namespace formhost
