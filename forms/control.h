// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "forms/export.h"
#include "host/runtimeerror.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

namespace host {

class Control;
class PropertyBag;

// What a control sees of the container that holds it.
class FORMS_EXPORT Container
{
public:
    virtual ~Container();
    // Ambient.UserMode: true while the host application runs, false in a designer.
    virtual bool UserMode() const = 0;
    // A stored property of control changed.
    virtual void PropertyChanged(Control *control, const QString &name) = 0;
    // A run-time error escaped an event handler of control.
    virtual void ReportError(Control *control, const RuntimeError &error) = 0;
};

// A container for hosts and tests that records what it is told.
class FORMS_EXPORT SimpleContainer : public Container
{
public:
    explicit SimpleContainer(bool userMode = true)
        : m_userMode(userMode)
    { }
    bool UserMode() const override { return m_userMode; }
    void SetUserMode(bool userMode) { m_userMode = userMode; }
    void PropertyChanged(Control *control, const QString &name) override;
    void ReportError(Control *control, const RuntimeError &error) override;

    QStringList changes; // names passed to PropertyChanged, in order
    std::vector<RuntimeError> errors; // errors reported, in order
    std::function<void(Control *, const RuntimeError &)> onError; // optional

private:
    bool m_userMode;
};

// Base of a control placed on a form: the life-cycle virtuals, the container
// link, PropertyChanged and the ambient run mode. A control with no container
// runs in user mode and reports errors to stderr.
class FORMS_EXPORT Control : public QWidget
{
    Q_OBJECT
public:
    explicit Control(QWidget *parent = nullptr);
    ~Control() override;

    virtual void InitProperties() { }
    virtual void ReadProperties(PropertyBag &bag) { Q_UNUSED(bag); }
    virtual void WriteProperties(PropertyBag &bag) { Q_UNUSED(bag); }
    // Called once by DestroyControl (or the destructor's owner) before the instance goes.
    virtual void Terminate() { }

    void SetContainer(Container *container) { m_container = container; }
    Container *container() const { return m_container; }

    // Ambient.UserMode.
    bool AmbientUserMode() const;

    // Runs an event handler body: a RuntimeError (or any other exception) that
    // escapes it is reported to the container instead of reaching Qt.
    void Dispatch(const std::function<void()> &handler);

protected:
    void PropertyChanged(const QString &name);

private:
    Container *m_container = nullptr;
};

// Calls Terminate, then deletes the control.
FORMS_EXPORT void DestroyControl(Control *control);

} // namespace host
