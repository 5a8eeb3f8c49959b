// SPDX-License-Identifier: Apache-2.0
// The workbench's connections to one site: one session that browses and a
// few that transfer, each a ferrow::Session on the window's thread. Every
// operation is a job whose end calls back; nothing waits in a loop of its
// own, so the window stays live. A session whose connection has gone is
// connected (and logged in) again once before an operation on it fails.

#pragma once

#include "sites.h"

#include "ferrow/core/job.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

namespace ferrow {
class Session;
}

namespace formhost {

class SiteConnection : public QObject
{
    Q_OBJECT
public:
    explicit SiteConnection(const Site &site, QObject *parent = nullptr);
    ~SiteConnection() override;

    const Site &site() const { return m_site; }
    ferrow::Session *Browser() const { return m_browse; }
    int TransferCount() const { return int(m_transfers.size()); }
    ferrow::Session *Transfer(int slot) const { return m_transfers.value(slot); }

    // Makes a job on a session; the session is connected first when it is
    // not. done gets the finished job (the connect job when the connection
    // could not be made) and the job is deleted after done returns. A make
    // that returns nullptr gives the operation up: done is not called.
    using Maker = std::function<ferrow::Job *(ferrow::Session &)>;
    using Done = std::function<void(ferrow::Job *)>;
    void Run(ferrow::Session *session, const Maker &make, const Done &done);

signals:
    // A line of any session: tag "B" for the browsing one, "T1", "T2", ...
    void WireLine(const QString &tag, const QString &line, bool sent);
    // A session could not connect again: the site is unreachable for now.
    void Lost(const ferrow::Result &why);
    // A session connected (again); first is false for a reconnection.
    void Connected(ferrow::Session *session, bool first);

private:
    ferrow::Session *Make(const QString &tag);
    void Attempt(QPointer<ferrow::Session> session, Maker make, Done done, bool again);
    void Connect(
        QPointer<ferrow::Session> session, std::function<void(ferrow::Job *)> then, bool first);

    Site m_site;
    ferrow::Session *m_browse = nullptr;
    QList<ferrow::Session *> m_transfers;
    QList<ferrow::Session *> m_everConnected;
};

// The text of a failed result for the status line: the server's own words
// when it refused, the engine's otherwise.
QString ResultText(const ferrow::Result &result);

} // namespace formhost
