// SPDX-License-Identifier: Apache-2.0
// RateLimit: a transfer's bytes paced to at most so many a second. The
// share that may move grows with the time since the transfer began; a
// transfer that has used it up waits on a timer of the event loop.
#include "ferrow/core/sessioncore_p.h"

#include <QtGlobal>

#include <cmath>

namespace ferrow {

namespace {

// What may move at once beyond the steady share: an eighth of a second's
// worth, and never less than one block of a read or of an upload.
qint64 BurstBytes(qint64 rate)
{
    return qMax<qint64>(rate / 8, 16 * 1024);
}

} // namespace

void SessionCore::BeginPacing()
{
    d->paceTimer.stop();
    d->paceResume = nullptr;
    d->pacedBytes = 0;
    d->paceClock.start();
    if (!d->paceTimer.isSingleShot()) {
        d->paceTimer.setSingleShot(true);
        connect(&d->paceTimer, &QTimer::timeout, this, [this] {
            Dispatch([this] {
                // The wait was the limit's, not the server's: no stall.
                TickCount = 0;
                if (auto resume = std::exchange(d->paceResume, nullptr))
                    resume();
            });
        });
    }
}

qint64 SessionCore::PacedShare(qint64 Wanted, const std::function<void()> &Resume)
{
    if (m_RateLimit <= 0 || Wanted <= 0)
        return Wanted;
    if (d->paceTimer.isActive())
        return 0; // already waiting
    const double share = PaceShareNow();
    // Worth a pass: the whole of what is wanted, or a burst's worth.
    const double worth = double(qMin(Wanted, BurstBytes(m_RateLimit)));
    if (share >= worth)
        return qint64(qMin(share, double(Wanted)));
    PaceLater(Wanted, Resume);
    return 0;
}

double SessionCore::PaceShareNow() const
{
    const double earned = double(m_RateLimit) * double(d->paceClock.nsecsElapsed()) / 1e9;
    return earned + double(BurstBytes(m_RateLimit)) - double(d->pacedBytes);
}

void SessionCore::PaceLater(qint64 Wanted, const std::function<void()> &Resume)
{
    if (m_RateLimit <= 0 || d->paceTimer.isActive())
        return;
    const double worth = double(qMin(Wanted, BurstBytes(m_RateLimit)));
    const double waitMs = std::ceil((worth - PaceShareNow()) * 1000.0 / double(m_RateLimit));
    d->paceResume = Resume;
    d->paceTimer.start(int(qBound(1.0, waitMs, 60000.0)));
}

void SessionCore::PacedMoved(qint64 Bytes)
{
    d->pacedBytes += Bytes;
}

} // namespace ferrow
