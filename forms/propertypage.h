// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "forms/export.h"
#include "host/runtimeerror.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>
#include <optional>

namespace host {

// Base of a design-time property page. The host sets the selection, shows the
// page and calls Apply when the user applies.
class FORMS_EXPORT PropertyPage : public QWidget
{
    Q_OBJECT
public:
    explicit PropertyPage(QWidget *parent = nullptr);

    // Element 0 is the control being edited.
    QList<QObject *> SelectedControls() const { return m_selected; }
    // Sets the selection and runs SelectionChanged (errors are reported).
    void SetSelectedControls(const QList<QObject *> &controls);

    // True enables the host's Apply.
    bool Changed() const { return m_changed; }
    void SetChanged(bool changed);

    // The host's Apply: runs ApplyChanges; a run-time error ends it and is
    // reported (LastError, errorReported). Returns false when it was ended so;
    // after a complete run Changed goes back to false.
    bool Apply();
    std::optional<RuntimeError> LastError() const { return m_lastError; }

    // A property of a control by name, as text: numbers as their decimal
    // digits with no leading blank, flags as "True"/"False".
    static QString GetPropertyText(const QObject *control, const QString &name);
    // Converts text to the property's type and writes it; a text that does not
    // convert raises RuntimeError(ErrTypeMismatch), one out of range
    // RuntimeError(ErrOverflow); an unknown name raises RuntimeError(438), a
    // read-only one RuntimeError(383). An error the setter raises passes on.
    static void SetPropertyText(QObject *control, const QString &name, const QString &text);

signals:
    void changedChanged(bool changed);
    void errorReported(const host::RuntimeError &error);

protected:
    virtual void ApplyChanges() { }
    virtual void SelectionChanged() { }

private:
    bool runReported(void (PropertyPage::*handler)());
    QList<QObject *> m_selected;
    bool m_changed = false;
    std::optional<RuntimeError> m_lastError;
};

} // namespace host
