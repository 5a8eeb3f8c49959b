// SPDX-License-Identifier: Apache-2.0
#pragma once

// The session's private half, shared by its two sources: session.cpp (the
// queue of jobs, the settings) and sessionoperations.cpp (one job per
// operation).

#include "ferrow/core/job.h"
#include "ferrow/core/listingformats.h"
#include "ferrow/core/session.h"
#include "ferrow/core/sessioncore.h"
#include "ferrow/core/sessioncore_p.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTemporaryFile>

#include <deque>
#include <functional>
#include <limits>
#include <memory>

namespace ferrow {

namespace sessiondetail {

// What a job's body hands back besides success.
struct Outcome
{
    qint64 size = -1;
    QString text;
    QDateTime time;
    QList<RemoteEntry> entries;
    QByteArray listing;
};

using Body = std::function<bool(SessionCore &, Outcome &)>;

// The proxies a connection can go through.
bool ProxyUsable(const QNetworkProxy &proxy);

} // namespace sessiondetail

using sessiondetail::Body;
using sessiondetail::Outcome;

struct Session::Private
{
    struct Pending
    {
        QPointer<Job> job;
        Body body;
    };

    Session *q = nullptr;
    // Shared with the task of the running job, which may outlive the
    // session: the core goes once both have let it go.
    std::shared_ptr<SessionCore> core = std::make_shared<SessionCore>();
    std::deque<Pending> queue;
    QPointer<Job> running;
    State state = State::Unconnected;

    // Settings, copied into the core when each job starts.
    QString host;
    quint16 port = 21;
    QString user = QStringLiteral("anonymous");
    QString password;
    int timeoutMs = 15000;
    bool passive = true;
    Tls tls = Tls::None;
    QString trusted;
    bool ignoreCertificateErrors = false;
    Names names = Names::Auto;
    qint64 rateLimit = 0;
    qint64 listingLimit = SessionCorePrivate::DefaultListingLimit;
    bool reuseType = false;
    QByteArray pinnedSha256;
    QString clientCertificate;
    QString clientKey;
    bool tls13Only = false;
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);

    void Apply(SessionCore &c) const
    {
        c.SetRemoteHost(host);
        c.SetRemotePort(port);
        c.SetUserName(user);
        c.SetPassword(password);
        const int ticks = (qMax(timeoutMs, 1) + 249) / 250;
        c.SetTimeOut(qint16(qMin(ticks, int(std::numeric_limits<qint16>::max()))));
        c.SetPassiveMode(passive);
        c.SetTlsMode(qint16(tls));
        c.SetTrustedCertificates(trusted);
        c.SetIgnoreCertificateErrors(ignoreCertificateErrors);
        c.d->pinnedSha256 = pinnedSha256;
        c.d->clientCertificate = clientCertificate;
        c.d->clientKey = clientKey;
        c.d->tls13Only = tls13Only;
        c.SetUtf8Names(qint16(names));
        c.SetRateLimit(rateLimit);
        c.d->listingLimit = listingLimit;
        c.SetReuseTransferType(reuseType);
        c.SetResumeTransfers(false);
        // Once per connection: its data connections go the way it went.
        if (!c.IsConnected() && sessiondetail::ProxyUsable(proxy))
            c.Winsock[0].SetProxy(proxy);
    }

    Job *Enqueue(Job::Operation operation, Body body)
    {
        auto *job = new Job(operation, q);
        queue.push_back({job, std::move(body)});
        // Started from the loop, so that the caller connects its signals first.
        QMetaObject::invokeMethod(
            q, [this] { StartNext(); }, Qt::QueuedConnection);
        return job;
    }

    void StartNext();
    void Finished(Job *job, const Result &result, Outcome &&out);
    static bool FetchListingInto(SessionCore &c, Outcome &out, bool machine, const QString &folder);
    static bool Spool(SessionCore &c, QIODevice *source, QTemporaryFile &spool);
    // GetFile with what a listing told of the file; the time MDTM told into out.
    static bool GetListed(SessionCore &c, QString &folder, QString &name, QString &local,
        bool ascii, const Listed &listed, Outcome &out);
    // A device a resume or a range can use (open in mode, and able to seek)
    // made the job's local side, label the name messages give it; false with
    // the failure noted.
    static bool UseSeekableDevice(SessionCore &c, const QPointer<QIODevice> &device,
        QIODevice::OpenModeFlag mode, const char *verb, QString &label);
};

} // namespace ferrow
