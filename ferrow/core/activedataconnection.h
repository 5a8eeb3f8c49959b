// SPDX-License-Identifier: Apache-2.0
#pragma once

// The active data connection: the server connects back to a socket that
// listens on the control connection's local address, announced with PORT
// (EPRT over IPv6); only the server's own address is accepted.

#include "ferrow/core/dataconnection.h"

namespace ferrow {

class ActiveDataConnection : public DataConnection
{
public:
    explicit ActiveDataConnection(DataLinkContext context)
        : c(context)
    { }

    bool Open(const QString &RoleTag, bool Early) override;
    DataLink TcpLinkState() override;
    QString FailedText() const override;

private:
    DataLinkContext c;
};

} // namespace ferrow
