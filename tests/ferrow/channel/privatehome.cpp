// Each test process gets its own settings and key folders, so that tests
// running side by side never read each other's last-error entries.
#include <QByteArray>
#include <QTemporaryDir>

namespace {

struct PrivateHome
{
    QTemporaryDir dir;
    PrivateHome()
    {
        if (!dir.isValid())
            return;
        qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toLocal8Bit());
    }
};

PrivateHome privateHome;

} // namespace
