// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client's command line, parsed: the sub-command and every option.

#include <QString>
#include <QStringList>
#include <optional>

namespace cli {

enum class Verb {
    None,
    Get,
    Put,
    Ls,
    Size,
    Rm,
    Mv,
    Raw,
    Mkdir,
    Rmdir,
    GetTree,
    PutTree,
    RmTree,
    Copy,
    CopyTree
};

struct Options
{
    Verb verb = Verb::None;
    QStringList urls; // every URL, in the order given
    QStringList locals; // put: the local files
    QString output; // -o
    QString newName; // mv
    QString rawCommand; // raw
    bool ascii = false;
    bool active = false; // --active: the server connects back (PORT/EPRT)
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    bool tls = false; // --tls: explicit TLS (AUTH TLS) on ftp:// URLs
    QString caCert; // --cacert FILE: trusted in addition to the system's roots
    bool insecure = false; // --insecure: accept a certificate that fails verification
    bool hasTimeout = false;
    int timeoutTicks = 60;
    bool resume = false; // -c: continue partial files
    int retries = 2; // --retry: further tries after a passing failure
    bool hasRetries = false; // --retry was given
    qint64 rateLimit = 0; // --limit-rate: bytes per second per transfer, 0 none
    int parallel = 1; // -j: connections per server
    bool createDirs = false; // put --create-dirs: make the target's missing folders
    // Trees (get -r, put -r, rm -r)
    bool recursive = false; // -r: the verb is GetTree, PutTree or RmTree
    bool newer = false; // --newer: send only what is missing, of another size, or older
    bool remove = false; // --delete: remove what the sending side lacks
    QStringList excludes; // --exclude GLOB, repeatable
    bool dryRun = false; // --dry-run: print the planned steps, change nothing
    int segments = 1; // --segments: ranges of one download fetched at once
    bool fxp = false; // cp --fxp: the servers move the bytes between themselves
};

struct ParsedOptions
{
    Options options;
    QString error; // non-empty: a usage error
};

ParsedOptions ParseOptions(const QStringList &arguments); // without the program name
QString UsageText();

// "500k", "2M", "5G" (1024-based; a plain number is bytes) as bytes per
// second; nullopt when it is not a rate.
std::optional<qint64> ParseRate(const QString &text);

} // namespace cli
