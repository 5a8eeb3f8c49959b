// SPDX-License-Identifier: Apache-2.0
#pragma once

// The in-place progress line of one transfer on a terminal.

#include <QElapsedTimer>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <memory>

namespace cli {

class Remote;

// One line on stderr that updates in place while a transfer runs: the share,
// a bar, the bytes, the rate, the time taken and the time left, from the
// session's 64-bit progress. Does nothing when disabled (quiet, or stderr is
// no terminal).
class ProgressLine
{
public:
    ProgressLine(bool enabled, const QString &name);
    ~ProgressLine();

    void attachReceive(Remote &remote);
    void attachSend(Remote &remote);
    // Shows the final state and ends the line.
    void finish(bool ok);

private:
    void update(qint64 total, qint64 done);
    void render();

    bool m_enabled;
    QString m_name;
    QTimer m_renderTimer;
    QMetaObject::Connection m_connection;
    bool m_begun = false;
    bool m_drawn = false;
    QElapsedTimer m_clock; // monotonic, from the first progress report
    qint64 m_first = 0; // bytes counted at the first report (a resumed part)
    qint64 m_done = 0;
    qint64 m_total = -1; // -1: not known
};

} // namespace cli
