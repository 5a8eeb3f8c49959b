// SPDX-License-Identifier: Apache-2.0
// The control base: life cycle, property change notices, run mode and the
// reporting of errors that escape an event handler.
#include "forms/control.h"
#include "host/propertybag.h"

#include <QPointer>
#include <gtest/gtest.h>
#include <stdexcept>

using host::Control;
using host::RuntimeError;
using host::SimpleContainer;

namespace {

class Probe : public Control
{
public:
    using Control::Control;
    void SetHost(const QString &host)
    {
        // The value is set before the notice, so a container that reads it back on the notice
        // finds the new one. Setting the same host again still gives a notice.
        m_host = host;
        PropertyChanged("RemoteHost");
    }
    // A let that may be used only at design time.
    void SetCode(int code)
    {
        // Checked before anything changes, so a refused call leaves the code as it was and sends
        // no notice.
        if (AmbientUserMode())
            throw RuntimeError(host::ErrCannotSetAtRunTime, "Property cannot be set at run time");
        m_code = code;
        PropertyChanged("LastErrorCode");
    }
    void Terminate() override
    {
        // Counted before the throw, so a Terminate that fails is counted as well.
        ++*terminations;
        if (failInTerminate)
            throw RuntimeError(host::ErrInvalidOperation, "closing failed");
    }
    void ReadProperties(host::PropertyBag &bag) override
    {
        m_host = bag.ReadProperty("RemoteHost", QString("dflt")).toString();
    }
    void WriteProperties(host::PropertyBag &bag) override
    {
        bag.WriteProperty("RemoteHost", m_host, QString("dflt"));
    }

    QString m_host;
    int m_code = 0;
    // Points at the probe's own counter unless a test puts in one that outlives the probe.
    int *terminations = &ownCount;
    int ownCount = 0;
    bool failInTerminate = false;
};

} // namespace

TEST(Control, PropertyChangedReachesTheContainerInOrder)
{
    // Design mode, as SetCode would throw in run mode. The repeated RemoteHost must appear twice:
    // notices are not merged.
    SimpleContainer container(false);
    Probe probe;
    probe.SetContainer(&container);
    probe.SetHost("a");
    probe.SetCode(5);
    probe.SetHost("b");
    EXPECT_EQ(container.changes, (QStringList {"RemoteHost", "LastErrorCode", "RemoteHost"}));
    EXPECT_TRUE(container.errors.empty());
}

TEST(Control, UserModeComesFromTheContainerAndIsOnWithoutOne)
{
    Probe probe;
    EXPECT_TRUE(probe.AmbientUserMode());
    SimpleContainer designer(false);
    probe.SetContainer(&designer);
    EXPECT_FALSE(probe.AmbientUserMode());
    // The probe sees the new mode without another SetContainer.
    designer.SetUserMode(true);
    EXPECT_TRUE(probe.AmbientUserMode());
    EXPECT_THROW(probe.SetCode(1), RuntimeError);
    EXPECT_EQ(probe.m_code, 0);
    EXPECT_TRUE(designer.changes.isEmpty());
}

TEST(Control, ErrorEscapingAHandlerIsReportedToTheContainer)
{
    SimpleContainer container(true);
    Control *seen = nullptr;
    container.onError = [&](Control *c, const RuntimeError &) { seen = c; };
    Probe probe;
    probe.SetContainer(&container);
    bool after = false;
    // The throw ends the handler at SetCode, so after stays false, but Dispatch itself returns
    // normally.
    probe.Dispatch([&] {
        probe.SetCode(3);
        after = true;
    });
    EXPECT_FALSE(after);
    ASSERT_EQ(container.errors.size(), 1u);
    EXPECT_EQ(container.errors[0].number(), host::ErrCannotSetAtRunTime);
    EXPECT_EQ(seen, &probe);

    // An exception that is not a RuntimeError is reported as ErrInternal, with its what() text
    // kept in the description.
    probe.Dispatch([] { throw std::runtime_error("disk on fire"); });
    ASSERT_EQ(container.errors.size(), 2u);
    EXPECT_EQ(container.errors[1].number(), host::ErrInternal);
    EXPECT_TRUE(container.errors[1].description().contains("disk on fire"));

    probe.Dispatch([] {});
    EXPECT_EQ(container.errors.size(), 2u);
}

TEST(Control, WithoutContainerTheErrorGoesToStandardError)
{
    // No container is set, so run mode is on and there is nobody to report to; the number and the
    // words must both reach standard error.
    Probe probe;
    ::testing::internal::CaptureStderr();
    probe.Dispatch([] { throw RuntimeError(382, "Property cannot be set at run time"); });
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("382"), std::string::npos) << text;
    EXPECT_NE(text.find("Property cannot be set at run time"), std::string::npos) << text;
}

TEST(Control, HandlerThatDeletesItsControlIsStillReported)
{
    SimpleContainer container;
    auto *probe = new Probe;
    probe->SetContainer(&container);
    QPointer<Probe> guard(probe);
    // Once the handler has thrown, the probe is gone, so Dispatch cannot ask it for its container
    // any more and must have what the report needs beforehand.
    probe->Dispatch([probe] {
        delete probe;
        throw RuntimeError(host::ErrInvalidOperation, "gone");
    });
    EXPECT_TRUE(guard.isNull());
    ASSERT_EQ(container.errors.size(), 1u);
    EXPECT_EQ(container.errors[0].description(), "gone");
}

TEST(Control, DestroyControlTerminatesOnceThenDeletesEvenWhenTerminateFails)
{
    for (bool fail : {false, true}) {
        SimpleContainer container;
        // Lives outside the probe, since the count is read after the probe has been deleted.
        int terminations = 0;
        auto *probe = new Probe;
        probe->terminations = &terminations;
        probe->failInTerminate = fail;
        probe->SetContainer(&container);
        QPointer<Probe> guard(probe);
        host::DestroyControl(probe);
        EXPECT_TRUE(guard.isNull());
        EXPECT_EQ(terminations, 1);
        // The failure of Terminate goes to the container instead of leaving DestroyControl, and
        // the probe is deleted either way.
        EXPECT_EQ(container.errors.size(), fail ? 1u : 0u);
    }
    // A null control is accepted and does nothing that fails.
    host::DestroyControl(nullptr);
}

TEST(Control, PropertiesTravelThroughABag)
{
    Probe a;
    a.SetHost("ftp.example.org");
    host::PropertyBag bag;
    a.WriteProperties(bag);
    Probe b;
    b.ReadProperties(bag);
    EXPECT_EQ(b.m_host, "ftp.example.org");
    // Reading from an empty bag puts the default in place of the host read before; it does not
    // keep the old value.
    host::PropertyBag empty;
    b.ReadProperties(empty);
    EXPECT_EQ(b.m_host, "dflt");
}
