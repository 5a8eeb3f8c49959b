// This test process keeps its settings, class registry and key file in a
// folder of its own, so that suites running side by side never meet.
#include <QByteArray>
#include <QTemporaryDir>

namespace {

struct OwnHome
{
    QTemporaryDir dir;
    OwnHome()
    {
        if (!dir.isValid())
            return;
        qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toLocal8Bit());
    }
};

OwnHome ownHome;

} // namespace
