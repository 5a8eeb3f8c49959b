// SPDX-License-Identifier: Apache-2.0
// One site's sessions and the single reconnection each operation may make.

#include "siteconnection.h"

#include "ferrow/core/session.h"

namespace formhost {

namespace {

// The connection is gone (the server restarted, a network dropped it), not
// refused: worth one more login.
bool ConnectionGone(const ferrow::Session &session, const ferrow::Result &result)
{
    if (result.ok() || result.kind == ferrow::FailureKind::Cancelled)
        return false;
    return !session.isConnected();
}

} // namespace

QString ResultText(const ferrow::Result &result)
{
    QString reply = result.reply.trimmed();
    // The server's last line says what it refused; earlier ones are a preamble.
    if (!reply.isEmpty() && result.kind == ferrow::FailureKind::ServerRefusal)
        return reply.section(QLatin1Char('\n'), -1).trimmed();
    QString text = result.text.trimmed();
    if (text.isEmpty())
        text = reply;
    return text;
}

SiteConnection::SiteConnection(const Site &site, QObject *parent)
    : QObject(parent)
    , m_site(site)
{
    m_browse = Make(QStringLiteral("B"));
    for (int i = 0; i < qBound(1, site.transfers, 8); ++i)
        m_transfers.append(Make(QStringLiteral("T%1").arg(i + 1)));
}

SiteConnection::~SiteConnection() = default;

ferrow::Session *SiteConnection::Make(const QString &tag)
{
    auto *s = new ferrow::Session(this);
    s->setHost(m_site.host);
    s->setPort(quint16(m_site.port));
    s->setUser(m_site.user);
    s->setPassword(m_site.password);
    s->setPassive(m_site.passive);
    s->setTls(ferrow::Session::Tls(qBound(0, m_site.tlsMode, 2)));
    s->setTrustedCertificates(m_site.trusted);
    // The one certificate the user trusted for this site, checked on every
    // connection: a changed one fails and is asked about again.
    // The certificate trusted for this site: that one is taken, verified or
    // not, and any other asks again.
    s->setPinnedCertificate(m_site.fingerprint);
    s->setNames(m_site.names == Site::Names::Utf8 ? ferrow::Session::Names::Utf8
            : m_site.names == Site::Names::Latin1 ? ferrow::Session::Names::Latin1
                                                  : ferrow::Session::Names::Auto);
    connect(s, &ferrow::Session::wireLine, this,
        [this, tag](const QString &line, bool sent) { emit WireLine(tag, line, sent); });
    return s;
}

void SiteConnection::Connect(
    QPointer<ferrow::Session> session, std::function<void(ferrow::Job *)> then, bool first)
{
    ferrow::Job *job = session->connectToHost();
    connect(job, &ferrow::Job::finished, this, [this, session, job, then, first] {
        job->deleteLater();
        if (!session)
            return;
        if (job->result().ok()) {
            m_everConnected.append(session);
            emit Connected(session, first);
        } else if (!first) {
            emit Lost(job->result());
        }
        then(job);
    });
}

void SiteConnection::Run(ferrow::Session *session, const Maker &make, const Done &done)
{
    Attempt(session, make, done, false);
}

void SiteConnection::Attempt(QPointer<ferrow::Session> session, Maker make, Done done, bool again)
{
    if (!session)
        return;
    if (!session->isConnected()) {
        const bool first = !m_everConnected.contains(session.data());
        Connect(
            session,
            [this, session, make, done, again](ferrow::Job *connectJob) {
                if (!connectJob->result().ok()) {
                    done(connectJob);
                    return;
                }
                Attempt(session, make, done, true);
            },
            first);
        return;
    }
    ferrow::Job *job = make(*session);
    if (!job)
        return; // the caller gave the operation up
    connect(job, &ferrow::Job::finished, this, [this, session, job, make, done, again] {
        job->deleteLater();
        if (session && !again && ConnectionGone(*session, job->result())) {
            emit WireLine(session == m_browse ? QStringLiteral("B") : QStringLiteral("T"),
                tr("== The connection was lost (%1); connecting again").arg(job->result().text),
                false);
            Attempt(session, make, done, true);
            return;
        }
        done(job);
    });
}

} // namespace formhost
