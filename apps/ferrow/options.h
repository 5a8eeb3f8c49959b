// SPDX-License-Identifier: Apache-2.0
#pragma once

// The client's command line, parsed: the sub-command and every option.

#include <QList>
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
    Sites,
    Copy,
    CopyTree,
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
    QString pin; // --pin SHA256: the one server certificate accepted
    QString clientCertificate; // --cert FILE
    QString clientKey; // --key FILE
    bool tls13 = false; // --tls-min 1.3
    bool hasTimeout = false;
    int timeoutMs = 15000; // --timeout SECONDS: each wait's time-out
    bool resume = false; // -c: continue partial files
    int retries = 2; // --retry: further tries after a passing failure
    bool hasRetries = false; // --retry was given
    qint64 rateLimit = 0; // --limit-rate: bytes per second per transfer, 0 none
    int parallel = 1; // -j: connections per server
    bool createDirs = false; // put --create-dirs: make the target's missing folders
    bool parents = false; // mkdir -p: the missing parents too
    // Trees (get -r, put -r, rm -r)
    bool recursive = false; // -r: the verb is GetTree, PutTree or RmTree
    bool newer = false; // --newer: send only what is missing, of another size, or older
    bool remove = false; // --delete: remove what the sending side lacks
    QStringList excludes; // --exclude GLOB, repeatable
    QStringList includes; // --include GLOB, repeatable: only files that match
    bool sizeOnly = false; // --size-only: skip files of the same size
    bool dryRun = false; // --dry-run: print the planned steps, change nothing
    int segments = 1; // --segments: ranges of one download fetched at once
    // ls: names only (-1), the server's lines (-l, the default), JSON objects
    bool namesOnly = false;
    bool longLines = false;
    bool json = false;
    QString logFile; // --log FILE: the transcript and messages, with times
    bool verify = false; // --verify: each file compared with the server's checksum
    qint64 maxListing = qint64(1) << 30; // --max-listing: bytes one listing may take
    // Proxies (proxy.h)
    QString proxy; // --proxy URL; empty with hasProxy: none, whatever the environment says
    bool hasProxy = false;
    QString noProxy; // --noproxy HOSTS: instead of no_proxy
    bool hasNoProxy = false;
    bool fxp = false; // cp --fxp: the servers move the bytes between themselves
};

struct ParsedOptions
{
    Options options;
    QString error; // non-empty: a usage error
};

ParsedOptions ParseOptions(const QStringList &arguments); // without the program name
QString UsageText();

// The one table of the options: the parser, --help, the man page and the
// shell completions all read it.
struct OptionRow
{
    const char *name; // the long name, without "--"
    char letter; // the short form, or 0
    const char *value; // the name of its value in help ("N", "FILE"); null: it takes none
    const char *help; // lines joined by '\n'
    // Sets the option from its value; false with error set when the value
    // is no good.
    bool (*apply)(Options &o, const QString &value, QString &error);
};
const QList<OptionRow> &OptionTable();

// The sub-commands as help and the man page list them.
struct CommandRow
{
    const char *synopsis; // "get URL... [-o LOCAL]"
    const char *help;
};
const QList<CommandRow> &CommandTable();
// The prose of --help between the commands and the options.
QString HelpProse();

// "500k", "2M", "5G" (1024-based; a plain number is bytes) as bytes per
// second; nullopt when it is not a rate.
std::optional<qint64> ParseRate(const QString &text);

} // namespace cli
