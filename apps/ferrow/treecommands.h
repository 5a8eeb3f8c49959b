// SPDX-License-Identifier: Apache-2.0
#pragma once

// get -r, put -r and rm -r: a tree walked on both sides, planned by the tree
// library, and its file steps run as jobs by the runner.

#include "commands.h"

#include <QDateTime>
#include <QString>

namespace cli {

// The plan of the tree rows: one job naming the tree's root (its local folder
// for get and put).
bool planTree(const Options &options, const QList<FtpUrl> &urls, QList<Job> &jobs);

// Walks, plans and runs the tree whose root `root` names; the exit status.
int RunTree(const Options &options, const Command &command, const Job &root);

// A downloaded file gets the server's time; false when it cannot be set.
bool SetLocalTime(const QString &local, const QDateTime &utc);
// MDTM of the remote file (UTC); invalid when the server does not tell.
QDateTime ServerTime(Session &s, const QString &remote);
// MDTM of the remote file, set on the local copy; nothing when the server
// does not tell.
void SetTimeFromServer(Session &s, const QString &remote, const QString &local);
// MFMT; a refusal is said as a warning and fails nothing.
void SetRemoteTime(Session &s, const QString &path, const QDateTime &utc);

} // namespace cli
