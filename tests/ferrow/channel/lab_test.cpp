// SPDX-License-Identifier: Apache-2.0
// Connect through the network lab, where the router can drop a connection
// attempt so that it hangs: Cancel ends it at once, and left alone it ends
// by the time-out.
#include "engineaccess.h"

#include "fixtures/netlab.h"

#include <QTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

using enginetest::Placed;
using fixtures::NetLab;

namespace {

// Sockets this thread makes while it lives belong to the lab's client
// namespace; the thread's own namespace comes back when it goes.
class InClientNamespace
{
public:
    explicit InClientNamespace(const NetLab &lab)
    {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const QByteArray path = "/run/netns/" + lab.clientNamespace().toLocal8Bit();
        const int target = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        m_entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~InClientNamespace()
    {
        if (m_entered)
            ::setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            ::close(m_home);
    }
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

constexpr quint16 DroppedPort = 2121;

struct DroppedConnect
{
    const char *name;
    bool cancel;
    const char *error;
};

class LabConnect : public ::testing::TestWithParam<DroppedConnect>
{
};

TEST_P(LabConnect, DroppedAttemptEnds)
{
    const DroppedConnect c = GetParam();
    NetLab lab;
    FIXTURES_REQUIRE_LAB(lab);
    QString why;
    ASSERT_TRUE(lab.dropNewConnectionsTo(DroppedPort, &why)) << why.toStdString();
    InClientNamespace inLab(lab);
    ASSERT_TRUE(inLab.entered()) << "cannot enter " << lab.clientNamespace().toStdString();

    Placed p;
    p->SetRemoteHost(QString::fromLatin1(NetLab::ServerAddress));
    p->SetRemotePort(DroppedPort);
    // 30 s when cancelled: a wait to the time-out would show.
    p->SetTimeOut(c.cancel ? 120 : 8);
    if (c.cancel)
        QTimer::singleShot(500, p.e, [&] { p->Cancel(); });
    EXPECT_FALSE(p->Connect());
    EXPECT_EQ(p->GetLastErrorCode(), QStringLiteral("1510"));
    EXPECT_EQ(p->GetLastErrorString(), QString::fromLatin1(c.error));
    EXPECT_FALSE(ferrow::Access::Connected(*p));
    EXPECT_EQ(ferrow::Access::Winsock(*p)[0].State(), 0);
}

const DroppedConnect DroppedConnects[] = {
    {"Cancelled", true, "Connection Request Cancelled"},
    {"TimedOut", false, "Connection Request TimedOut"},
};

INSTANTIATE_TEST_SUITE_P(Cases, LabConnect, ::testing::ValuesIn(DroppedConnects),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
