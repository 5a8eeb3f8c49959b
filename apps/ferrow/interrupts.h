// SPDX-License-Identifier: Apache-2.0
#pragma once

// SIGINT and SIGTERM, turned into a call on the event loop.

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace cli {

// SIGINT and SIGTERM reach the event loop through a pipe: the handler only
// writes a byte; the loop then calls the handler set here, once. A second
// signal ends the process at once with 130. One object at a time; the
// signals' default actions come back when it goes.
class Interrupts
{
public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    bool interrupted() const { return m_interrupted; }
    void setHandler(std::function<void()> handler) { m_onInterrupt = std::move(handler); }

private:
    static void onSignal(int);

    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_interrupted = false;
    std::function<void()> m_onInterrupt;
};

} // namespace cli
