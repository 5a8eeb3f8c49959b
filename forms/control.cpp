// SPDX-License-Identifier: Apache-2.0
#include "forms/control.h"

#include <QPointer>
#include <cstdio>
#include <exception>

namespace host {

Container::~Container() = default;

void SimpleContainer::PropertyChanged(Control *control, const QString &name)
{
    Q_UNUSED(control);
    changes.append(name);
}

void SimpleContainer::ReportError(Control *control, const RuntimeError &error)
{
    errors.push_back(error);
    if (onError)
        onError(control, error);
}

Control::Control(QWidget *parent)
    : QWidget(parent)
{ }

Control::~Control() = default;

bool Control::AmbientUserMode() const
{
    return m_container ? m_container->UserMode() : true;
}

namespace {

void reportTo(Container *container, Control *control, const RuntimeError &error)
{
    if (container) {
        container->ReportError(control, error);
        return;
    }
    const QByteArray text = QStringLiteral("Run-time error '%1': %2\n")
                                .arg(error.number())
                                .arg(error.description())
                                .toLocal8Bit();
    std::fputs(text.constData(), stderr);
    std::fflush(stderr);
}

} // namespace

void Control::Dispatch(const std::function<void()> &handler)
{
    // The handler may delete this control; remember where to report first.
    QPointer<Control> self(this);
    Container *container = m_container;
    auto report = [&](const RuntimeError &error) {
        reportTo(self ? self->m_container : container, self.data(), error);
    };
    try {
        handler();
    } catch (const RuntimeError &error) {
        report(error);
    } catch (const std::exception &error) {
        report(RuntimeError(ErrInternal,
            QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(error.what()))));
    } catch (...) {
        report(RuntimeError(ErrInternal, QStringLiteral("Internal error: unknown exception")));
    }
}

void Control::PropertyChanged(const QString &name)
{
    if (m_container)
        m_container->PropertyChanged(this, name);
}

void DestroyControl(Control *control)
{
    if (!control)
        return;
    // An error in Terminate is reported like any handler's; the instance
    // still goes, so that nothing of it outlives its container.
    QPointer<Control> guard(control);
    control->Dispatch([control] { control->Terminate(); });
    delete guard.data();
}

} // namespace host
