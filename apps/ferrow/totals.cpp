// SPDX-License-Identifier: Apache-2.0
// The total line of parallel transfers, the run's summary, and message lines
// that make room for the total line.
#include "totals.h"

#include "logfile.h"

#include "ftpurl.h"
#include "jobpolicy.h"

#include <cstdio>

namespace cli {

namespace {

// The total line of parallel transfers is on screen (and ends in no newline).
bool s_totalLineShown = false;

} // namespace

void err(const QString &line)
{
    LogLine(line);
    if (s_totalLineShown) {
        std::fputs("\r\033[K", stderr);
        s_totalLineShown = false;
    }
    // Messages carry what servers said (replies, certificate names): shown,
    // never obeyed.
    std::fprintf(stderr, "%s\n", EscapedControls(line).toLocal8Bit().constData());
    std::fflush(stderr);
}

Totals::Totals(int jobs)
    : m_jobs(jobs)
{
    m_clock.start();
}

void Totals::addDone(qint64 bytes)
{
    ++m_succeeded;
    m_bytes += bytes;
}

QString Totals::progressText(qint64 runningBytes) const
{
    return progressText(
        m_succeeded, m_jobs, m_bytes + runningBytes, m_clock.nsecsElapsed(), m_expected);
}

QString Totals::summaryText() const
{
    return summaryText(m_succeeded, m_jobs, m_bytes, m_clock.nsecsElapsed());
}

QString Totals::progressText(
    int succeeded, int jobs, qint64 bytes, qint64 nanoseconds, qint64 expected)
{
    const double seconds = double(nanoseconds) / 1e9;
    const double rate = seconds > 0 ? double(bytes) / seconds : 0.0;
    QString moved = HumanBytes(bytes);
    QString left;
    if (expected > 0) {
        const qint64 percent
            = qBound(qint64(0), qint64(double(bytes) * 100.0 / double(expected)), qint64(100));
        moved += QStringLiteral(" of %1 (%2%)").arg(HumanBytes(expected)).arg(percent);
        // A time left only once the rate is known: the first instants tell none.
        if (seconds >= 1.0 && rate > 0)
            left = QStringLiteral(", %1 left")
                       .arg(ClockText(
                           qint64(double(qMax<qint64>(0, expected - bytes)) / rate + 0.5)));
    }
    return QStringLiteral("%1 of %2 files, %3, %4%5")
        .arg(succeeded)
        .arg(jobs)
        .arg(moved, HumanRate(rate), left);
}

QString Totals::summaryText(int succeeded, int jobs, qint64 bytes, qint64 nanoseconds)
{
    if (succeeded <= 0)
        return QString();
    const bool several = jobs > 1;
    QString what = several ? QStringLiteral("%1 files, ").arg(succeeded) : QString();
    if (several && succeeded != jobs)
        what = QStringLiteral("%1 of %2 files, ").arg(succeeded).arg(jobs);
    return QStringLiteral("ferrow: ") + what + TransferSummary(bytes, nanoseconds);
}

TotalLine::TotalLine(bool enabled, const Totals &totals, std::function<qint64()> runningBytes)
    : m_totals(totals)
    , m_runningBytes(std::move(runningBytes))
{
    if (!enabled)
        return;
    m_timer.setInterval(250);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { draw(); });
    m_timer.start();
}

TotalLine::~TotalLine()
{
    end();
}

void TotalLine::end()
{
    m_timer.stop();
    if (s_totalLineShown) {
        std::fputs("\n", stderr);
        s_totalLineShown = false;
    }
}

void TotalLine::draw()
{
    const QString line = m_totals.progressText(m_runningBytes());
    std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
    std::fflush(stderr);
    s_totalLineShown = true;
}

} // namespace cli
