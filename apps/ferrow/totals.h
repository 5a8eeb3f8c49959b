// SPDX-License-Identifier: Apache-2.0
#pragma once

// The figures of a whole run: the total line that -j draws on a terminal,
// the summary printed at the end, and the message lines on stderr that take
// the total line's place.

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <functional>

namespace cli {

// One message line on stderr, its control characters escaped. When the total
// line is on screen the message takes its place; the next tick draws it again.
void err(const QString &line);

// What the files of one run have moved so far, over the time since it began.
class Totals
{
public:
    explicit Totals(int jobs);

    // A job that succeeded, with the bytes its successful try moved.
    void addDone(qint64 bytes);
    // The bytes the run is to move, when known beforehand (a tree's plan):
    // the total line then shows the share, the total and the time left.
    void setExpectedBytes(qint64 bytes) { m_expected = bytes; }
    int succeeded() const { return m_succeeded; }

    // "12 of 200 files, 48 MiB, 31 MiB/s": the files done, and the bytes of
    // those and of the transfers running now, over the whole time.
    QString progressText(qint64 runningBytes) const;
    // "ferrow: 3 files, 1.0 GiB in 1.6 s, 640 MiB/s", counting the files
    // only when there were several; empty when no job succeeded.
    QString summaryText() const;

    // Both texts from given figures (the clock's time in nanoseconds).
    static QString progressText(
        int succeeded, int jobs, qint64 bytes, qint64 nanoseconds, qint64 expected = -1);
    static QString summaryText(int succeeded, int jobs, qint64 bytes, qint64 nanoseconds);

private:
    int m_jobs;
    int m_succeeded = 0;
    qint64 m_bytes = 0;
    qint64 m_expected = -1;
    QElapsedTimer m_clock; // monotonic
};

// The line of totals, drawn in place every 250 ms while enabled. It ends in
// no newline until end().
class TotalLine
{
public:
    // runningBytes: what the transfers running now have moved.
    TotalLine(bool enabled, const Totals &totals, std::function<qint64()> runningBytes);
    ~TotalLine();
    TotalLine(const TotalLine &) = delete;
    TotalLine &operator=(const TotalLine &) = delete;

    // Stops drawing and ends the line on screen.
    void end();

private:
    void draw();

    const Totals &m_totals;
    std::function<qint64()> m_runningBytes;
    QTimer m_timer;
};

} // namespace cli
