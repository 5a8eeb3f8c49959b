// SPDX-License-Identifier: Apache-2.0
#pragma once

// The passive data connection: the server names a port (EPSV, or PASV once
// this server refused EPSV) and the control connection's peer is connected
// on it, whatever address a PASV reply names.

#include "ferrow/core/dataconnection.h"

namespace ferrow {

class PassiveDataConnection : public DataConnection
{
public:
    explicit PassiveDataConnection(DataLinkContext context)
        : c(context)
    { }

    void Forget() override;
    bool Open(const QString &RoleTag, bool Early) override;
    bool OpensEarly() const override;
    bool AwaitLink() override;
    DataLink TcpLinkState() override;
    QString FailedText() const override;
    void OnConnected() override;
    bool OnError(const QString &description) override;

private:
    // EPSV or PASV, as this session has learnt; the port of the reply.
    bool AskPort(qint32 &Port);
    // The command this session asks with (EPSV until PASV is learnt).
    QString CommandVerb() const;

    DataLinkContext c;
    enum class Command { Unknown, Epsv, Pasv };
    Command m_passiveCommand = Command::Unknown; // learnt per session
    QString m_dataTarget; // where the connection goes, "host:port"
    bool m_dataLinkUp = false; // the connection was made
    QString m_dataLinkError; // why the connection failed
};

} // namespace ferrow
