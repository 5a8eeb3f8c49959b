// SPDX-License-Identifier: Apache-2.0
// SIGINT and SIGTERM through a pipe to the event loop.
#include "interrupts.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

// Carries a signal into the Qt event loop: the static handler writes a byte to a pipe, whose read
// end wakes a notifier that runs the callback. Handler and object share the pipe through
// file-level variables, since a signal handler receives no object pointer. The pipe exists before
// the handlers are installed.
int s_pipe[2] = {-1, -1};
volatile sig_atomic_t s_signals = 0;

} // namespace

Interrupts::Interrupts()
{
    if (::pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = &Interrupts::onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A parent may have started us with them blocked.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &both, nullptr);
    m_notifier = std::make_unique<QSocketNotifier>(s_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        char drain[16];
        // The read end is non-blocking, so this stops at an empty pipe instead of hanging the
        // event loop.
        while (::read(s_pipe[0], drain, sizeof drain) > 0) { }
        if (m_interrupted)
            return;
        m_interrupted = true;
        if (m_onInterrupt)
            m_onInterrupt();
    });
}

Interrupts::~Interrupts()
{
    m_notifier.reset();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (s_pipe[0] >= 0) {
        ::close(s_pipe[0]);
        ::close(s_pipe[1]);
        s_pipe[0] = s_pipe[1] = -1;
    }
}

void Interrupts::onSignal(int)
{
    // _exit ends the process without running atexit handlers or destructors in signal context.
    if (s_signals > 0)
        ::_exit(130);
    s_signals = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s_pipe[1], &byte, 1);
}

} // namespace cli
