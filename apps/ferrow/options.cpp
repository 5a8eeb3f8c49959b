// SPDX-License-Identifier: Apache-2.0
// The client's command line: options, the sub-command word and its arguments.
#include "options.h"

#include "exitcodes.h"

namespace cli {

QString UsageText()
{
    return QStringLiteral(
               "usage: ferrow [OPTIONS] COMMAND ARGUMENTS\n"
               "\n"
               "commands:\n"
               "  get URL... [-o LOCAL]    download; -o names the file, or the folder for several\n"
               "  put LOCAL... URL         upload; a URL ending in / keeps the local names\n"
               "  ls URL [-o FILE]         list a remote folder (to stdout without -o)\n"
               "  size URL...              print the size of each remote file\n"
               "  rm URL...                delete remote files\n"
               "  mv URL NEWNAME           rename a remote file\n"
               "  raw URL COMMAND...       send one raw command and print the reply\n"
               "  mkdir URL...             make remote folders (the URL's path; a final / is "
               "fine)\n"
               "  rmdir URL...             remove empty remote folders\n"
               "  get -r URL/ [-o DIR]     download a remote tree (into DIR, default its last "
               "name)\n"
               "  put -r DIR URL/          upload the tree under DIR into the remote folder\n"
               "  rm -r URL/               delete a remote tree, deepest first\n"
               "  cp URL1 URL2             copy a file from one server to another (URL2 ending\n"
               "                           in / keeps the name), streamed through ferrow\n"
               "  cp -r URL1/ URL2/        copy a tree between servers\n"
               "\n"
               "A *, ? or [...] in the last part of a get, rm or ls URL matches the names of the\n"
               "folder's listing (quote the URL for the shell); get and rm take files only. A\n"
               "literal * ? [ ] in a name is given percent-encoded (%2A %3F %5B %5D) and is then\n"
               "no wildcard.\n"
               "\n"
               "URLs are ftp://[user@]host[:port]/path; without a user the login of the host's\n"
               "~/.netrc entry (or its default entry) is used, else anonymous; an IPv6\n"
               "address goes in brackets (ftp://[::1]:2121/path). URLs of one server share one\n"
               "connection. The password comes from FERROW_PASSWORD, from ~/.netrc, or from a\n"
               "prompt; never from the command line.\n"
               "\n"
               "ftps://host/path uses implicit TLS (port 990 by default); --tls asks for explicit\n"
               "TLS (AUTH TLS) on ftp:// URLs. Either fails rather than send anything in the "
               "clear;\n"
               "control and data connections are encrypted and the certificate is verified.\n"
               "\n"
               "Data connections are passive (EPSV, or PASV): the client connects to the server,\n"
               "which works through routers and firewalls that translate addresses.\n"
               "\n"
               "streams: get URL -o - writes the file to standard output (progress and\n"
               "messages stay on standard error); put - URL uploads standard input to the file\n"
               "the URL names. Neither resumes (-c) nor retries.\n"
               "\n"
               "options:\n"
               "  -o, --output LOCAL     get: the local file, or folder; - for standard output\n"
               "      --ascii            transfer in ASCII mode (TYPE A)\n"
               "      --active           active mode: the server connects back (PORT, or EPRT\n"
               "                         over IPv6); fails behind address translation\n"
               "      --tls              explicit FTP over TLS on ftp:// URLs\n"
               "      --cacert FILE      trust the certificates in this PEM file too\n"
               "      --insecure         accept a server certificate that fails verification\n"
               "      --timeout TICKS    time-out of each wait, in ticks of 250 ms (default 60)\n"
               "  -c, --continue         resume partial downloads and uploads (REST, APPE)\n"
               "      --retry N          try again N times after a passing failure (default 2),\n"
               "                         waiting 1 s, 2 s, 4 s ... up to 30 s between tries\n"
               "      --limit-rate RATE  at most RATE bytes per second per transfer, either way;\n"
               "                         k, M, G suffixes (1024-based): 500k, 2M\n"
               "  -j, --parallel N       up to N connections per server (default 1)\n"
               "      --segments N       get a large file in N ranges at once, one connection "
               "each\n"
               "  -r, --recursive        get, put and rm whole trees\n"
               "      --newer            trees: send only files missing, of another size, or "
               "older\n"
               "      --delete           trees: remove what the sending side does not have\n"
               "      --exclude GLOB     trees: leave out names that match (repeatable)\n"
               "      --dry-run          trees: print every planned step, change nothing\n"
               "      --create-dirs      put: make the missing folders of the target path (MKD)\n"
               "      --fxp              cp: the servers send the bytes to each other (PASV\n"
               "                         and PORT); streams through ferrow, with a note, when\n"
               "                         either refuses\n"
               "  -q, --quiet            no progress line and no summary\n"
               "  -v, --verbose          print every command and reply to stderr, in wire order\n"
               "                         (the password as PASS ****)\n"
               "  -h, --help             this text\n"
               "      --version          the versions of ferrow, Qt and OpenSSL\n"
               "\n")
        + ExitStatusHelp();
}

namespace {

// -r turns get, put and rm into their tree forms: one URL, and for put one
// local folder. False with the usage error set.
bool treeVerb(Options &o, ParsedOptions &out)
{
    switch (o.verb) {
    case Verb::Get:
        o.verb = Verb::GetTree;
        break;
    case Verb::Put:
        o.verb = Verb::PutTree;
        if (o.locals.size() != 1) {
            out.error = QStringLiteral("put -r: needs one local folder and a URL");
            return false;
        }
        break;
    case Verb::Rm:
        o.verb = Verb::RmTree;
        break;
    case Verb::Copy:
        o.verb = Verb::CopyTree;
        return true;
    default:
        out.error = QStringLiteral("-r goes with get, put, rm and cp only");
        return false;
    }
    if (o.urls.size() != 1) {
        out.error = QStringLiteral("-r: needs exactly one URL");
        return false;
    }
    return true;
}

} // namespace

ParsedOptions ParseOptions(const QStringList &arguments)
{
    ParsedOptions out;
    Options &o = out.options;
    QStringList positional;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if (optionsEnded || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
            // The raw command's own words may look like options.
            if (positional.size() >= 3 && positional[0] == QLatin1String("raw"))
                optionsEnded = true;
            continue;
        }
        if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == QLatin1String("--ascii")) {
            o.ascii = true;
        } else if (a == QLatin1String("--active")) {
            o.active = true;
        } else if (a == QLatin1String("--quiet") || a == QLatin1String("-q")) {
            o.quiet = true;
        } else if (a == QLatin1String("--verbose") || a == QLatin1String("-v")) {
            o.verbose = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
        } else if (a == QLatin1String("--version")) {
            o.version = true;
        } else if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
            if (i + 1 >= arguments.size()) {
                out.error = QStringLiteral("%1 needs a value").arg(a);
                return out;
            }
            o.output = arguments[++i];
        } else if (a == QLatin1String("-r") || a == QLatin1String("--recursive")) {
            o.recursive = true;
        } else if (a == QLatin1String("--newer")) {
            o.newer = true;
        } else if (a == QLatin1String("--delete")) {
            o.remove = true;
        } else if (a == QLatin1String("--dry-run")) {
            o.dryRun = true;
        } else if (a == QLatin1String("--exclude")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                out.error = QStringLiteral("--exclude needs a pattern");
                return out;
            }
            o.excludes << arguments[++i];
        } else if (a == QLatin1String("--tls")) {
            o.tls = true;
        } else if (a == QLatin1String("--insecure")) {
            o.insecure = true;
        } else if (a == QLatin1String("--cacert")) {
            if (i + 1 >= arguments.size() || arguments[i + 1].isEmpty()) {
                out.error = QStringLiteral("--cacert needs a file");
                return out;
            }
            o.caCert = arguments[++i];
        } else if (a == QLatin1String("--timeout")) {
            bool ok = false;
            const int ticks = i + 1 < arguments.size() ? arguments[i + 1].toInt(&ok) : 0;
            if (!ok || ticks < 0 || ticks > 32767) {
                out.error = QStringLiteral("--timeout needs a number of ticks from 0 to 32767");
                return out;
            }
            ++i;
            o.timeoutTicks = ticks;
            o.hasTimeout = true;
        } else if (a == QLatin1String("--create-dirs")) {
            o.createDirs = true;
        } else if (a == QLatin1String("--fxp")) {
            o.fxp = true;
        } else if (a == QLatin1String("--limit-rate")) {
            const auto rate = i + 1 < arguments.size() ? ParseRate(arguments[i + 1]) : std::nullopt;
            if (!rate) {
                out.error = QStringLiteral("--limit-rate needs a rate such as 500k, 2M or 1G");
                return out;
            }
            ++i;
            o.rateLimit = *rate;
        } else if (a == QLatin1String("-c") || a == QLatin1String("--continue")) {
            o.resume = true;
        } else if (a == QLatin1String("--retry") || a == QLatin1String("-j")
            || a == QLatin1String("--parallel") || a == QLatin1String("--segments")) {
            const bool retry = a == QLatin1String("--retry");
            const bool segments = a == QLatin1String("--segments");
            bool ok = false;
            const int n = i + 1 < arguments.size() ? arguments[i + 1].toInt(&ok) : 0;
            if (retry && (!ok || n < 0 || n > 100)) {
                out.error = QStringLiteral("--retry needs a number from 0 to 100");
                return out;
            }
            if (!retry && (!ok || n < 1 || n > 64)) {
                out.error = segments
                    ? QStringLiteral("--segments needs a number of ranges from 1 to 64")
                    : QStringLiteral("%1 needs a number of connections from 1 to 64").arg(a);
                return out;
            }
            ++i;
            (retry ? o.retries : segments ? o.segments : o.parallel) = n;
            o.hasRetries = o.hasRetries || retry;
        } else {
            out.error = QStringLiteral("unknown option: %1").arg(a);
            return out;
        }
    }
    if (o.help || o.version)
        return out;
    if (positional.isEmpty()) {
        out.error = QStringLiteral("no command given");
        return out;
    }
    const QString verb = positional.takeFirst();
    auto need = [&](bool ok, const char *what) {
        if (!ok)
            out.error = QStringLiteral("%1: %2").arg(verb, QLatin1String(what));
        return ok;
    };
    if (verb == QLatin1String("get")) {
        o.verb = Verb::Get;
        if (!need(!positional.isEmpty(), "needs at least one URL"))
            return out;
        o.urls = positional;
    } else if (verb == QLatin1String("put")) {
        o.verb = Verb::Put;
        if (!need(positional.size() >= 2, "needs local files and a URL"))
            return out;
        o.urls = QStringList {positional.takeLast()};
        o.locals = positional;
    } else if (verb == QLatin1String("ls")) {
        o.verb = Verb::Ls;
        if (!need(positional.size() == 1, "needs exactly one URL"))
            return out;
        o.urls = positional;
    } else if (verb == QLatin1String("size") || verb == QLatin1String("rm")
        || verb == QLatin1String("mkdir") || verb == QLatin1String("rmdir")) {
        o.verb = verb == QLatin1String("size") ? Verb::Size
            : verb == QLatin1String("rm")      ? Verb::Rm
            : verb == QLatin1String("mkdir")   ? Verb::Mkdir
                                               : Verb::Rmdir;
        if (!need(!positional.isEmpty(), "needs at least one URL"))
            return out;
        o.urls = positional;
    } else if (verb == QLatin1String("mv")) {
        o.verb = Verb::Mv;
        if (!need(positional.size() == 2, "needs a URL and a new name"))
            return out;
        o.urls = QStringList {positional[0]};
        o.newName = positional[1];
    } else if (verb == QLatin1String("raw")) {
        o.verb = Verb::Raw;
        if (!need(positional.size() >= 2, "needs a URL and a command"))
            return out;
        o.urls = QStringList {positional.takeFirst()};
        o.rawCommand = positional.join(QLatin1Char(' '));
    } else if (verb == QLatin1String("cp")) {
        o.verb = Verb::Copy;
        if (!need(positional.size() == 2, "needs a source URL and a target URL"))
            return out;
        o.urls = positional;
    } else {
        out.error = QStringLiteral("unknown command: %1").arg(verb);
        return out;
    }
    if (o.recursive && !treeVerb(o, out))
        return out;
    const bool treeOptions = o.newer || o.remove || !o.excludes.isEmpty() || o.dryRun;
    if (treeOptions && !o.recursive)
        out.error = QStringLiteral("--newer, --delete, --exclude and --dry-run go with -r only");
    else if (!o.output.isEmpty() && o.verb != Verb::Get && o.verb != Verb::Ls
        && o.verb != Verb::GetTree)
        out.error = QStringLiteral("-o goes with get and ls only");
    else if (o.createDirs && o.verb != Verb::Put)
        out.error = QStringLiteral("--create-dirs goes with put only");
    else if (o.fxp && o.verb != Verb::Copy && o.verb != Verb::CopyTree)
        out.error = QStringLiteral("--fxp goes with cp only");
    else if ((o.verb == Verb::Copy || o.verb == Verb::CopyTree) && (o.ascii || o.resume))
        out.error = QStringLiteral("cp copies bytes as they are and whole: --ascii and -c do not "
                                   "go with it");
    else if (o.resume && o.ascii)
        out.error = QStringLiteral("-c cannot go with --ascii: line-end conversion changes the "
                                   "offsets");
    return out;
}

std::optional<qint64> ParseRate(const QString &text)
{
    QString number = text.trimmed();
    int shift = 0;
    if (!number.isEmpty()) {
        const QChar unit = number.back().toLower();
        shift = unit == QLatin1Char('k') ? 10
            : unit == QLatin1Char('m')   ? 20
            : unit == QLatin1Char('g')   ? 30
                                         : 0;
        if (shift > 0)
            number.chop(1);
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    // A terabyte a second is beyond any link; past it the count would overflow.
    if (!ok || !(value > 0) || value * double(qint64(1) << shift) > 1e12)
        return std::nullopt;
    return qMax<qint64>(1, qint64(value * double(qint64(1) << shift)));
}

} // namespace cli
