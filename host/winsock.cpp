// SPDX-License-Identifier: Apache-2.0
// The control array (Winsock): loading and unloading elements, the pending
// requests of listeners, and the deferred deletion of elements, sockets and
// notifiers that may still have a signal on the stack (the sweep).

#include "host/winsock.h"
#include "host/winsock_p.h"

#include "host/runtimeerror.h"

#include <QSocketNotifier>
#include <QTcpSocket>

namespace host {

namespace {

constexpr int kErrElementMissing = 340;
constexpr int kErrAlreadyLoaded = 360;
constexpr int kErrDesignTimeElement = 362;
// The highest index Load takes, so valid indexes run from 0 to 32767; Load(32768) raises 340, the
// same number as a lookup that finds nothing.
constexpr int kHighestIndex = 32767;

QString elementMissing(int index)
{
    return QStringLiteral("Control array element '%1' doesn't exist").arg(index);
}

} // namespace

Winsock::Winsock(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<WinsockPrivate>(this))
{
    d->m_elements[0] = new SocketElement(this, 0);
}

// Everything is deleted here by hand while d still exists. The QObject base would delete leftover
// children only after d is gone.
Winsock::~Winsock()
{
    for (auto &[id, pending] : d->m_pending) {
        pending.socket->abort();
        delete pending.socket;
    }
    d->m_pending.clear();
    for (auto &[index, element] : d->m_elements)
        delete element;
    d->m_elements.clear();
    for (SocketElement *element : d->m_unloaded)
        delete element;
    d->m_unloaded.clear();
    for (QTcpSocket *socket : d->m_lingering) {
        socket->abort();
        delete socket;
    }
    d->m_lingering.clear();
}

void Winsock::Load(int index)
{
    if (index < 0 || index > kHighestIndex)
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    if (d->m_elements.count(index))
        throw RuntimeError(kErrAlreadyLoaded, QStringLiteral("Object already loaded"));
    // Runs after both checks, so a refused Load changes nothing.
    d->sweep();
    d->m_elements[index] = new SocketElement(this, index);
}

// Takes the element out of the map first, which frees its index for a new Load even while the old
// object waits in m_unloaded for its handlers to return.
void Winsock::Unload(int index)
{
    if (index == 0)
        throw RuntimeError(
            kErrDesignTimeElement, QStringLiteral("Can't unload controls created at design time"));
    auto it = d->m_elements.find(index);
    if (it == d->m_elements.end())
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    SocketElement *element = it->second;
    d->m_elements.erase(it);
    element->d->dropSocket();
    element->d->m_dead = true;
    d->m_unloaded.push_back(element);
    // An element with no signal in progress is deleted right here, so a reference obtained from
    // operator[] must not be used after Unload returns.
    d->sweep();
}

bool Winsock::IsLoaded(int index) const
{
    return d->m_elements.count(index) != 0;
}

// The highest loaded index, not a count: with 0, 2 and 5 loaded it is 5, so a loop up to it has to
// ask IsLoaded about the gaps.
int Winsock::UBound() const
{
    return d->m_elements.empty() ? -1 : d->m_elements.rbegin()->first;
}

SocketElement &Winsock::operator[](int index)
{
    auto it = d->m_elements.find(index);
    if (it == d->m_elements.end())
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    return *it->second;
}

const SocketElement &Winsock::operator[](int index) const
{
    auto it = d->m_elements.find(index);
    if (it == d->m_elements.end())
        throw RuntimeError(kErrElementMissing, elementMissing(index));
    return *it->second;
}

QString Winsock::PendingPeerAddress(qint32 requestId) const
{
    auto it = d->m_pending.find(requestId);
    return it == d->m_pending.end() ? QString() : it->second.peerAddress;
}

void Winsock::RefusePending(qint32 requestId)
{
    auto it = d->m_pending.find(requestId);
    if (it == d->m_pending.end())
        return;
    QTcpSocket *socket = it->second.socket;
    d->m_pending.erase(it);
    // No signal of a waiting request is connected, so it can go at once.
    socket->abort();
    delete socket;
}

qint32 WinsockPrivate::addPending(QTcpSocket *socket)
{
    // The array becomes the parent, so the request outlives the listener that received it.
    socket->setParent(q);
    const qint32 id = m_nextRequestId++;
    // The address is stored as text now because a QTcpSocket forgets its peer once it disconnects.
    m_pending[id] = Pending {socket, addressText(socket->peerAddress())};
    return id;
}

// Each id works once: the entry is removed, and a second call with the same id returns null. The
// caller must take charge of the socket, whose parent is still the array.
QTcpSocket *WinsockPrivate::takePending(qint32 requestId)
{
    auto it = m_pending.find(requestId);
    if (it == m_pending.end())
        return nullptr;
    QTcpSocket *socket = it->second.socket;
    m_pending.erase(it);
    return socket;
}

// Several requests before the next sweep share one queued call. With q as its context, Qt drops
// the call if the array is destroyed first.
void WinsockPrivate::scheduleSweep()
{
    if (m_sweepPosted)
        return;
    m_sweepPosted = true;
    QMetaObject::invokeMethod(
        q, [this] { sweep(); }, Qt::QueuedConnection);
}

void WinsockPrivate::sweep()
{
    // Cleared before the work, so that anything retired during this sweep can post another one.
    m_sweepPosted = false;
    for (auto it = m_unloaded.begin(); it != m_unloaded.end();) {
        // A handler may run its own event loop and so reach this sweep from inside a signal; a
        // nonzero depth leaves the element for a later pass.
        if (SocketElementPrivate::get(*it)->m_emitDepth == 0) {
            delete *it;
            it = m_unloaded.erase(it);
        } else {
            ++it;
        }
    }
    // Goes before the m_lingering loop because purgeRetired may append to that list.
    for (auto &[index, element] : m_elements) {
        SocketElementPrivate *e = SocketElementPrivate::get(element);
        if (e->m_emitDepth == 0 && !e->m_retired.empty())
            e->purgeRetired();
    }
    for (auto it = m_lingering.begin(); it != m_lingering.end();) {
        if ((*it)->state() == QAbstractSocket::UnconnectedState) {
            delete *it;
            it = m_lingering.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------
// An element's retired objects

void SocketElementPrivate::retire(QObject *object)
{
    // Only stored, since the object may be the sender of the signal being handled.
    m_retired.push_back(object);
    m_arrayPrivate->scheduleSweep();
}

// Silences a notifier and lets it go with the retired objects.
void SocketElementPrivate::retireNotifier(QSocketNotifier *&notifier)
{
    if (!notifier)
        return;
    // Disabled at once: deletion comes later, and the descriptor may be closed or reused by then.
    notifier->setEnabled(false);
    notifier->disconnect(q);
    retire(notifier);
    // The reference clears the caller's own pointer, making a repeated call do nothing.
    notifier = nullptr;
}

void SocketElementPrivate::purgeRetired()
{
    std::vector<QObject *> retired;
    // Emptying the member first means an object retired during these deletions joins a fresh list
    // instead of changing the one being walked.
    retired.swap(m_retired);
    for (QObject *object : retired) {
        auto *socket = qobject_cast<QTcpSocket *>(object);
        if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
            // Still handing its last bytes to the peer: the array keeps it.
            socket->setParent(m_array);
            // From now on the element can be deleted without cutting this socket off; a sweep that
            // finds it unconnected deletes it.
            m_arrayPrivate->m_lingering.push_back(socket);
        } else {
            delete object;
        }
    }
}

} // namespace host
