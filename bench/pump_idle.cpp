// SPDX-License-Identifier: Apache-2.0
// Waits two seconds in a PumpEvents loop with nothing pending and prints the
// CPU time the wait used as a share of the wall time. A loop that blocks in
// the event dispatcher stays far below 2%; one that spins reaches 100%.
#include "host/runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bool done = false;
    QTimer::singleShot(2000, Qt::PreciseTimer, [&done] { done = true; });

    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    qint64 passes = 0;
    while (!done) {
        host::PumpEvents();
        ++passes;
    }
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;

    const double share = wallSeconds > 0 ? 100.0 * cpu / wallSeconds : 0.0;
    std::printf("pump_idle: wall %.3f s, cpu %.4f s, cpu/wall %.2f%% (aim < 2%%), %lld passes\n",
        wallSeconds, cpu, share, static_cast<long long>(passes));
    return 0;
}
