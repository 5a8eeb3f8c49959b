// SPDX-License-Identifier: Apache-2.0
// The client's command line: one table of options read by getopt_long, the
// sub-command word and its arguments, and the combinations that contradict.
#include "options.h"

#include "exitcodes.h"

#include <QRegularExpression>

#include <getopt.h>

#include <cmath>
#include <vector>

namespace cli {

namespace {

// Serves the rows that take no value: the row's lambda names the field by a member pointer, and
// this sets it in whichever Options is being filled. It can only switch on, so giving such an
// option twice is the same as giving it once. The constant true is what the apply signature needs,
// since a switch has no value to refuse.
bool flag(bool Options::*member, Options &o)
{
    o.*member = true;
    return true;
}

// A whole number from low to high, or the error.
bool number(const QString &value, int low, int high, int &out, QString &error, const QString &what)
{
    // toInt refuses an empty word and trailing text, so "3x" is an error and not 3. Both bounds
    // are inclusive: with 1 and 64, "1" and "64" pass while "0" and "65" do not.
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok || n < low || n > high) {
        // The out value is left as it was on failure; the caller's sentence becomes the whole
        // usage error, which is why it names the option and its range.
        error = what;
        return false;
    }
    out = n;
    return true;
}

// clang-format off
const QList<OptionRow> s_options = {
    {"output", 'o', "LOCAL", "get: the local file, or folder; - for standard output",
        [](Options &o, const QString &v, QString &) { o.output = v; return true; }},
    {"ascii", 0, nullptr, "transfer in ASCII mode (TYPE A)",
        [](Options &o, const QString &, QString &) { return flag(&Options::ascii, o); }},
    {"active", 0, nullptr, "active mode: the server connects back (PORT, or EPRT\nover IPv6); fails behind address translation",
        [](Options &o, const QString &, QString &) { return flag(&Options::active, o); }},
    {"tls", 0, nullptr, "explicit FTP over TLS on ftp:// URLs",
        [](Options &o, const QString &, QString &) { return flag(&Options::tls, o); }},
    {"cacert", 0, "FILE", "trust the certificates in this PEM file too",
        [](Options &o, const QString &v, QString &e) {
            // getopt accepts --cacert= as an option with an empty value. Stored, it would look the
            // same as the option not being given, because the field is empty by default.
            if (v.isEmpty()) {
                e = QStringLiteral("--cacert needs a file");
                return false;
            }
            o.caCert = v;
            return true;
        }},
    {"insecure", 0, nullptr, "accept a server certificate that fails verification",
        [](Options &o, const QString &, QString &) { return flag(&Options::insecure, o); }},
    {"pin", 0, "SHA256", "accept only the server certificate of this SHA-256\nfingerprint (hex, colons allowed), on every connection,\nwhether or not it verifies",
        [](Options &o, const QString &v, QString &e) {
            // Brings the accepted spellings to 64 bare hex digits: spaces at the ends go first,
            // then the colons, then an optional prefix. A fingerprint written as 32 pairs with 31
            // colons is 95 characters long and comes out as 64.
            QString hex = v.trimmed();
            hex.remove(QLatin1Char(':'));
            // The prefix is recognised in upper or lower case and is 8 characters long, hence
            // mid(8). What follows it must still be hex, as the pattern below applies to both
            // spellings.
            if (hex.startsWith(QLatin1String("sha256//"), Qt::CaseInsensitive))
                hex = hex.mid(8);
            // Compiled once and kept for later calls. The anchors at both ends make a digit too
            // many fail, as well as one too few.
            static const QRegularExpression sha(QStringLiteral("^[0-9A-Fa-f]{64}$"));
            if (!sha.match(hex).hasMatch()) {
                e = QStringLiteral("--pin needs a SHA-256 fingerprint: 64 hex digits, colons "
                                   "allowed");
                return false;
            }
            // The digits keep the letter case they were typed in, so a comparison with this field
            // must not depend on case.
            o.pin = hex;
            return true;
        }},
    {"cert", 0, "FILE", "a client certificate (PEM) for servers that ask for one",
        [](Options &o, const QString &v, QString &e) {
            // An empty file name has to be refused here because the later check of --key against
            // --cert takes an empty clientCertificate to mean that no certificate was given.
            if (v.isEmpty()) {
                e = QStringLiteral("--cert needs a file");
                return false;
            }
            o.clientCertificate = v;
            return true;
        }},
    {"key", 0, "FILE", "the client certificate's key (PEM), when not in its file",
        [](Options &o, const QString &v, QString &e) {
            if (v.isEmpty()) {
                e = QStringLiteral("--key needs a file");
                return false;
            }
            o.clientKey = v;
            return true;
        }},
    {"tls-min", 0, "VERSION", "the oldest TLS version accepted: 1.2 (default) or 1.3",
        [](Options &o, const QString &v, QString &e) {
            // The comparison is of text, so "1.30" or "1.3 " is refused too.
            if (v != QLatin1String("1.2") && v != QLatin1String("1.3")) {
                e = QStringLiteral("--tls-min takes 1.2 or 1.3");
                return false;
            }
            // Assigned both ways and not just set, so the last one given wins: --tls-min 1.3
            // followed by --tls-min 1.2 ends with tls13 false.
            o.tls13 = v == QLatin1String("1.3");
            return true;
        }},
    {"timeout", 0, "SECONDS", "time-out of each wait, in seconds (decimals allowed;\ndefault 15)",
        [](Options &o, const QString &v, QString &e) {
            bool ok = false;
            const double seconds = v.toDouble(&ok);
            // A day is longer than any server waits for a reply.
            if (!ok || !std::isfinite(seconds) || seconds < 0.001 || seconds > 86400) {
                e = QStringLiteral("--timeout needs a number of seconds above 0 (at most 86400)");
                return false;
            }
            // Rounds to the nearest millisecond: 2.5 gives 2500. The range check has to come
            // first, as it keeps the product at or below 86,400,000, which fits an int.
            o.timeoutMs = qMax(1, int(std::lround(seconds * 1000)));
            // Lets a reader of Options tell --timeout 15 from no option at all; timeoutMs is 15000
            // in both cases.
            o.hasTimeout = true;
            return true;
        }},
    {"continue", 'c', nullptr, "resume partial downloads and uploads (REST, APPE)",
        [](Options &o, const QString &, QString &) { return flag(&Options::resume, o); }},
    {"retry", 0, "N", "try again N times after a passing failure (default 2),\nwaiting 1 s, 2 s, 4 s ... up to 30 s between tries",
        [](Options &o, const QString &v, QString &e) {
            // Set before the number is checked, which does no harm: a refused number ends the
            // parse with an error. --retry 0 is a valid choice, meaning no further tries, and the
            // flag tells a given 2 from the default 2.
            o.hasRetries = true;
            return number(v, 0, 100, o.retries, e, QStringLiteral("--retry needs a number from 0 to 100"));
        }},
    {"limit-rate", 0, "RATE", "at most RATE bytes per second per transfer, either way;\nk, M, G suffixes (1024-based): 500k, 2M",
        [](Options &o, const QString &v, QString &e) {
            // A rate that passes is at least 1, so the stored 0 keeps its meaning of no limit and
            // can't be asked for as a value.
            const auto rate = ParseRate(v);
            if (!rate) {
                e = QStringLiteral("--limit-rate needs a rate such as 500k, 2M or 1G");
                return false;
            }
            o.rateLimit = *rate;
            return true;
        }},
    {"parallel", 'j', "N", "up to N connections per server (default 1)",
        [](Options &o, const QString &v, QString &e) {
            return number(v, 1, 64, o.parallel, e, QStringLiteral("--parallel needs a number of connections from 1 to 64"));
        }},
    {"segments", 0, "N", "get a large file in N ranges at once, one connection each",
        [](Options &o, const QString &v, QString &e) {
            // 1 is accepted and equals the default. The later check objects only to more than 1,
            // so --segments 1 is let through with other commands than get.
            return number(v, 1, 64, o.segments, e, QStringLiteral("--segments needs a number of ranges from 1 to 64"));
        }},
    {"recursive", 'r', nullptr, "get, put, rm, ls and cp whole trees",
        [](Options &o, const QString &, QString &) { return flag(&Options::recursive, o); }},
    {"newer", 0, nullptr, "trees: send only files missing, of another size, or older",
        [](Options &o, const QString &, QString &) { return flag(&Options::newer, o); }},
    {"delete", 0, nullptr, "trees: remove what the sending side does not have",
        [](Options &o, const QString &, QString &) { return flag(&Options::remove, o); }},
    {"exclude", 0, "GLOB", "trees: leave out names that match (repeatable)",
        [](Options &o, const QString &v, QString &e) {
            // Refused before the append, so the list never holds an empty pattern. A non-empty
            // list also counts as a tree option, which makes the command need -r.
            if (v.isEmpty()) {
                e = QStringLiteral("--exclude needs a pattern");
                return false;
            }
            o.excludes << v;
            return true;
        }},
    {"include", 0, "GLOB", "trees: take only files whose name matches (repeatable)",
        [](Options &o, const QString &v, QString &e) {
            if (v.isEmpty()) {
                e = QStringLiteral("--include needs a pattern");
                return false;
            }
            o.includes << v;
            return true;
        }},
    {"size-only", 0, nullptr, "trees: skip files the target has with the same size",
        [](Options &o, const QString &, QString &) { return flag(&Options::sizeOnly, o); }},
    {"dry-run", 0, nullptr, "trees: print every planned step, change nothing",
        [](Options &o, const QString &, QString &) { return flag(&Options::dryRun, o); }},
    {"names", '1', nullptr, "ls: the names only, one a line",
        [](Options &o, const QString &, QString &) { return flag(&Options::namesOnly, o); }},
    {"long", 'l', nullptr, "ls: the server's lines (the default)",
        [](Options &o, const QString &, QString &) { return flag(&Options::longLines, o); }},
    {"json", 0, nullptr, "ls: one JSON object a line: name, type, size, time,\npermissions where the server tells them",
        [](Options &o, const QString &, QString &) { return flag(&Options::json, o); }},
    {"create-dirs", 0, nullptr, "put: make the missing folders of the target path (MKD)",
        [](Options &o, const QString &, QString &) { return flag(&Options::createDirs, o); }},
    {"parents", 'p', nullptr, "mkdir: make the missing parents too; a folder that is\nthere already is fine",
        [](Options &o, const QString &, QString &) { return flag(&Options::parents, o); }},
    {"verify", 0, nullptr, "get, put: compare each finished file with the server's\nchecksum (HASH, XSHA256, XSHA1, XMD5 or XCRC, as FEAT\nlists them); a file that differs fails (status 1) and\nstays where it was written; without such a command\na note says so and files are not verified",
        [](Options &o, const QString &, QString &) { return flag(&Options::verify, o); }},
    {"fxp", 0, nullptr, "cp: the servers send the bytes to each other (PASV\nand PORT); streams through ferrow, with a note, when\neither refuses",
        [](Options &o, const QString &, QString &) { return flag(&Options::fxp, o); }},
    {"quiet", 'q', nullptr, "no progress line and no summary",
        [](Options &o, const QString &, QString &) { return flag(&Options::quiet, o); }},
    {"verbose", 'v', nullptr, "print every command and reply to stderr, in wire order\n(the password as PASS ****)",
        [](Options &o, const QString &, QString &) { return flag(&Options::verbose, o); }},
    {"log", 0, "FILE", "append the transcript and the messages, each with its time,\nto FILE (PASS ****; made only readable by you)",
        [](Options &o, const QString &v, QString &e) {
            if (v.isEmpty()) {
                e = QStringLiteral("--log needs a file");
                return false;
            }
            o.logFile = v;
            return true;
        }},
    {"max-listing", 0, "SIZE", "the most bytes one folder's listing may take (default\n1G; k, M, G suffixes); a longer listing fails",
        [](Options &o, const QString &v, QString &e) {
            // Shares the parser of --limit-rate, and with it the suffixes and the upper bound: 64M
            // becomes 67108864 bytes, and a size above 1e12 bytes is refused.
            const auto size = ParseRate(v);
            if (!size) {
                e = QStringLiteral("--max-listing needs a size such as 64M or 2G");
                return false;
            }
            o.maxListing = *size;
            return true;
        }},
    {"proxy", 0, "URL", "connect through a proxy: socks5://HOST:PORT, socks5h://\n(the proxy looks host names up) or http:// (a CONNECT\ntunnel); USER:PASSWORD@ before HOST for its login;\n'' for none. Without it: ftp_proxy (ftps_proxy for\nftps://) or all_proxy, upper case too, as curl reads them",
        [](Options &o, const QString &v, QString &) {
            // An empty value is a value: --proxy '' uses none.
            o.proxy = v;
            // The flag must go with the value, because an empty proxy alone can't tell "use none"
            // from "not given".
            o.hasProxy = true;
            return true;
        }},
    {"noproxy", 0, "HOSTS", "no proxy for these hosts (a name covers its subdomains;\ncommas between; * for all), instead of no_proxy",
        [](Options &o, const QString &v, QString &) {
            o.noProxy = v;
            // As with the proxy, an empty list is a value of its own: --noproxy '' leaves noProxy
            // empty but the flag set.
            o.hasNoProxy = true;
            return true;
        }},
    {"help", 'h', nullptr, "this text",
        [](Options &o, const QString &, QString &) { return flag(&Options::help, o); }},
    {"version", 0, nullptr, "the versions of ferrow, Qt and OpenSSL",
        [](Options &o, const QString &, QString &) { return flag(&Options::version, o); }},
};

// Text for the help only; the parser doesn't read it. The command words are compared one by one in
// ParseOptions, so a new command needs a row here and a branch there. A newline in the second
// string starts a line that columns() indents.
const QList<CommandRow> s_commandRows = {
    {"get URL... [-o LOCAL]", "download; -o names the file, or the folder for several"},
    {"put LOCAL... URL", "upload; a URL ending in / keeps the local names"},
    {"ls URL [-o FILE]", "list a remote folder, or a file's entry (to stdout without -o)"},
    {"ls -r URL/", "list a remote tree, one path a line (folders end in /)"},
    {"size URL...", "print the size of each remote file"},
    {"rm URL...", "delete remote files"},
    {"mv URL NEWNAME", "rename a remote file"},
    {"raw URL COMMAND...", "send one raw command and print the reply"},
    {"mkdir [-p] URL...", "make remote folders (the URL's path; a final / is fine)"},
    {"rmdir URL...", "remove empty remote folders"},
    {"get -r URL/ [-o DIR]", "download a remote tree (into DIR, default its last name)"},
    {"put -r DIR URL/", "upload the tree under DIR into the remote folder"},
    {"rm -r URL/", "delete a remote tree, deepest first"},
    {"cp URL1 URL2", "copy a file from one server to another (URL2 ending in /\nkeeps the name), streamed through ferrow"},
    {"cp -r URL1/ URL2/", "copy a tree between servers"},
    {"sites", "list the named sites of the config file (SITE:PATH stands for a URL)"},
};
// clang-format on

// Lines of text, the first after `lead` padded to `column`, the others
// indented to it.
QString columns(const QString &lead, const char *text, int column)
{
    // The lead is padded to the column but keeps at least two spaces before the text. "  -j,
    // --parallel N" is 18 wide and gets 7 spaces to reach 25; "      --max-listing SIZE" is 24
    // wide and gets 2, so its first line starts one place further right than the lines under it.
    QString out = lead;
    out += QString(qMax(2, column - int(lead.size())), QLatin1Char(' '));
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += QString(column, QLatin1Char(' '));
        out += lines[i] + QLatin1Char('\n');
    }
    return out;
}

} // namespace

// A reference to the list itself, valid for the rest of the run. The list is built during
// start-up, so the initialiser of a global in another source file must not call this: the order
// between files isn't fixed. The same holds for CommandTable.
const QList<OptionRow> &OptionTable()
{
    return s_options;
}

const QList<CommandRow> &CommandTable()
{
    return s_commandRows;
}

QString HelpProse()
{
    // The text holds %2A, %3F, %5B and %5D, which QString::arg would take for place markers %2, %3
    // and %5. Join it to other text with +, as UsageText does, and don't call arg on the result.
    // It ends with a newline, so a caller adds one more for a blank line.
    return QStringLiteral(
        "A *, ? or [...] in the last part of a get, rm or ls URL matches the names of the\n"
        "folder's listing (quote the URL for the shell); get and rm take files only. A\n"
        "literal * ? [ ] in a name is given percent-encoded (%2A %3F %5B %5D) and is then\n"
        "no wildcard. A % that two hex digits do not follow is a % of the name. A get\n"
        "match whose name is not valid UTF-8 cannot name a local file: it is skipped with\n"
        "a warning, the others fetched, and the exit status is 1.\n"
        "\n"
        "URLs are ftp://[user@]host[:port]/path; without a user the login of the host's\n"
        "~/.netrc entry (or its default entry) is used, else anonymous (a .netrc that\n"
        "others can read is not used: its entry fails the run, exit 6); an IPv6\n"
        "address goes in brackets (ftp://[::1]:2121/path). URLs of one server share one\n"
        "connection. The password comes from FERROW_PASSWORD, from ~/.netrc, or from a\n"
        "prompt; never from the command line.\n"
        "\n"
        "ftps://host/path uses implicit TLS (port 990 by default); --tls asks for explicit\n"
        "TLS (AUTH TLS) on ftp:// URLs. Either fails rather than send anything in the clear;\n"
        "control and data connections are encrypted and the certificate is verified.\n"
        "\n"
        "Data connections are passive (EPSV, or PASV): the client connects to the server,\n"
        "which works through routers and firewalls that translate addresses.\n"
        "\n"
        "streams: get URL -o - writes the file to standard output (progress and\n"
        "messages stay on standard error); put - URL uploads standard input to the file\n"
        "the URL names. Neither resumes (-c) nor retries.\n"
        "\n"
        "sites: a word SITE:PATH in place of a URL stands for the URL of [SITE] in\n"
        "$XDG_CONFIG_HOME/ferrow/config (~/.config/ferrow/config) joined with PATH, and\n"
        "the site's options go before the command line's. The file holds sections\n"
        "[SITE] with url = ftp://... and options = ...; never a password.\n"
        "\n"
        "Options go anywhere before the raw command's own words; a value follows as the\n"
        "next word or after = (--retry=3, -j4); -- ends the options.\n");
}

QString UsageText()
{
    // Commands, prose, options and exit statuses are joined in that order. Names, synopses and
    // value words are read as Latin-1 while the help strings go through UTF-8 in columns(), so
    // characters beyond ASCII belong only in the help strings.
    QString text = QStringLiteral("usage: ferrow [OPTIONS] COMMAND ARGUMENTS\n\ncommands:\n");
    for (const CommandRow &c : s_commandRows)
        text += columns(QStringLiteral("  ") + QLatin1String(c.synopsis), c.help, 27);
    text += QLatin1Char('\n') + HelpProse() + QStringLiteral("\noptions:\n");
    for (const OptionRow &row : s_options) {
        // The six spaces stand in for "  -o, ", so the long names line up whether or not a row has
        // a letter.
        QString lead = row.letter ? QStringLiteral("  -%1, ").arg(QLatin1Char(row.letter))
                                  : QStringLiteral("      ");
        lead += QStringLiteral("--") + QLatin1String(row.name);
        if (row.value)
            lead += QLatin1Char(' ') + QLatin1String(row.value);
        text += columns(lead, row.help, 25);
    }
    return text + QLatin1Char('\n') + ExitStatusHelp();
}

namespace {

// Why --verify cannot go with the rest of the command line; empty when it
// can (or is not given). Standard input is spooled to a file, which is read
// back; standard output cannot be.
QString verifyRefusal(const Options &o)
{
    // Must run after treeVerb, as it tests for the tree verbs that only exist once -r has been
    // applied. The result is the full error sentence, which ParseOptions stores unchanged.
    if (!o.verify)
        return QString();
    if (o.verb != Verb::Get && o.verb != Verb::Put && o.verb != Verb::GetTree
        && o.verb != Verb::PutTree)
        return QStringLiteral("--verify goes with get and put only");
    if (o.ascii)
        return QStringLiteral("--verify cannot go with --ascii: line-end conversion changes the "
                              "bytes the checksums are taken of");
    if (o.verb == Verb::Get && o.output == QLatin1String("-"))
        return QStringLiteral("--verify cannot go with -o -: what went to standard output cannot "
                              "be read back");
    return QString();
}

// -r turns get, put and rm into their tree forms: one URL, and for put one
// local folder. False with the usage error set.
bool treeVerb(Options &o, ParsedOptions &out)
{
    // ParseOptions passes out.options as o, so the new verb lands directly in the result. The
    // checks that follow there see GetTree or PutTree and not the plain verb.
    switch (o.verb) {
    case Verb::Get:
        o.verb = Verb::GetTree;
        break;
    case Verb::Put:
        o.verb = Verb::PutTree;
        // Plain put takes several local files, and only here is the number cut to one: put -r a b
        // URL arrives with two and is refused.
        if (o.locals.size() != 1) {
            out.error = QStringLiteral("put -r: needs one local folder and a URL");
            return false;
        }
        break;
    case Verb::Rm:
        o.verb = Verb::RmTree;
        break;
    case Verb::Ls:
        break; // ls -r walks the tree itself
    case Verb::Copy:
        o.verb = Verb::CopyTree;
        // Returns at once to get past the test for a single URL below. cp has two, and
        // ParseOptions has already counted them.
        return true;
    default:
        out.error = QStringLiteral("-r goes with get, put, rm, ls and cp only");
        return false;
    }
    // get and rm accept many URLs without -r, so their count has to be checked again for a tree.
    if (o.urls.size() != 1) {
        out.error = QStringLiteral("-r: needs exactly one URL");
        return false;
    }
    return true;
}

const OptionRow *rowNamed(const QString &word)
{
    // Matches whole words only, either "--" with the long name or "-" with the letter. Words such
    // as --retry=3 or -j4 find no row, and rawCommandStart relies on that null to leave the word
    // after them alone.
    for (const OptionRow &row : s_options) {
        if ((word.startsWith(QLatin1String("--")) && word.mid(2) == QLatin1String(row.name))
            || (row.letter && word == QStringLiteral("-%1").arg(QLatin1Char(row.letter))))
            return &row;
    }
    return nullptr;
}

// Where the raw command's own words begin (they may look like options), or
// the end: after the verb "raw", its URL and the command's first word.
qsizetype rawCommandStart(const QStringList &arguments)
{
    // Counts the words that are neither options nor option values. For raw URL SITE CHMOD -v the
    // third is SITE at index 2, so the result is 3: CHMOD and -v are kept from getopt_long, and -v
    // isn't taken for --verbose.
    int positional = 0;
    bool isRaw = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        // Nothing needs to be held back here, since getopt_long stops at -- by itself and leaves
        // the words after it as arguments.
        if (a == QLatin1String("--"))
            return arguments.size();
        // A lone - stands for standard input or output and counts as an argument, not an option.
        if (a.startsWith(QLatin1Char('-')) && a != QLatin1String("-")) {
            // A value in the next word is skipped with its option ("-j4"
            // and "--retry=3" hold theirs).
            const OptionRow *row = rowNamed(a);
            // Steps over the value, so that in -o raw get URL the word raw isn't mistaken for the
            // command.
            if (row && row->value)
                ++i;
            continue;
        }
        // Only the first argument is the command; a later one that happens to be "raw" is a file
        // or a URL.
        if (positional == 0)
            isRaw = a == QLatin1String("raw");
        if (++positional == 3 && isRaw)
            return i + 1;
    }
    return arguments.size();
}

} // namespace

ParsedOptions ParseOptions(const QStringList &arguments)
{
    // The work goes in stages: options, command word, number of arguments, -r, then combinations.
    // The first problem ends it, so options may be half filled whenever error is set; read error
    // first.
    ParsedOptions out;
    Options &o = out.options;
    // The split has to be made on the original order, before getopt_long moves options ahead of
    // the other words.
    const qsizetype cut = rawCommandStart(arguments);
    const QStringList rawWords = arguments.mid(cut);

    // getopt_long over a copy: it permutes the words, so options may follow
    // the command and its URLs.
    std::vector<QByteArray> words {QByteArrayLiteral("ferrow")};
    for (qsizetype i = 0; i < cut; ++i)
        words.push_back(arguments[i].toLocal8Bit());
    // The pointers lead into the byte arrays of words, so words must be complete before this loop
    // and stay untouched until the last use of argv. getopt_long reorders only the pointers.
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<option> longs;
    QByteArray shorts = ":"; // a missing value is told apart from an unknown option
    for (qsizetype i = 0; i < s_options.size(); ++i) {
        const OptionRow &row = s_options[i];
        // Long options return 256 plus their row index, above any letter's code, so one number
        // tells both kinds apart. The row with index 3 returns 259, and rowOf takes the 256 off
        // again. No code is written down anywhere else, so rows can be moved or added freely.
        longs.push_back(
            {row.name, row.value ? required_argument : no_argument, nullptr, int(256 + i)});
        if (row.letter) {
            shorts += row.letter;
            if (row.value)
                shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    // Leaves out the closing null pointer, which is in the array but is not an argument.
    const int argc = int(argv.size()) - 1;
    optind = 0; // start afresh: each call parses a new command line
    // Keeps getopt_long from printing its own message; errors leave through out.error instead.
    // These settings are globals of the C library, so two threads must not parse at the same time.
    opterr = 0;
    auto rowOf = [](int code) -> const OptionRow * {
        if (code >= 256 && code - 256 < s_options.size())
            return &s_options[code - 256];
        for (const OptionRow &row : s_options) {
            if (row.letter && row.letter == code)
                return &row;
        }
        return nullptr;
    };
    int longIndex = -1;
    for (int c; (c = getopt_long(argc, argv.data(), shorts.constData(), longs.data(), &longIndex))
         != -1;) {
        if (c == '?' || c == ':') {
            const OptionRow *row = rowOf(optopt);
            // Names the option as the user would know it. A missing value leaves its code in
            // optopt: a trailing -o gives "-o needs a value". An unknown letter inside a group is
            // named alone, so -vX reports -X. An unknown long name leaves no code, and the word
            // just read is quoted, with qMax keeping the index off the program name.
            const QString word = row
                ? (optopt >= 256 ? QStringLiteral("--") + QLatin1String(row->name)
                                 : QStringLiteral("-%1").arg(QLatin1Char(row->letter)))
                : optopt > 0 && optopt < 256 ? QStringLiteral("-%1").arg(QLatin1Char(char(optopt)))
                                             : QString::fromLocal8Bit(argv[qMax(1, optind - 1)]);
            out.error = c == ':' && row ? QStringLiteral("%1 needs a value").arg(word)
                                        : QStringLiteral("unknown option: %1").arg(word);
            return out;
        }
        const OptionRow *row = rowOf(c);
        if (!row)
            continue;
        QString error;
        // optarg is decoded with the same local encoding that the words were put into above.
        // Options apply in command-line order, so a later value replaces an earlier one, except
        // for --include and --exclude, which add up.
        if (!row->apply(o, row->value ? QString::fromLocal8Bit(optarg) : QString(), error)) {
            out.error = error;
            return out;
        }
    }
    QStringList positional;
    // By now the options have been moved to the front, so what remains from optind on is the
    // command and its arguments in their given order.
    for (int i = optind; i < argc; ++i)
        positional << QString::fromLocal8Bit(argv[i]);
    // Appended last, the held-back words follow the raw command's first word again, in order. For
    // other commands the list is empty.
    positional += rawWords;
    // Comes before the command is looked at, so --help works alone or beside an incomplete
    // command. A bad option earlier in the loop still wins and gives its error.
    if (o.help || o.version)
        return out;
    if (positional.isEmpty()) {
        out.error = QStringLiteral("no command given");
        return out;
    }
    const QString verb = positional.takeFirst();
    // Hands its condition back so a branch can test and return in one line. The error starts with
    // the command word, as in "mv: needs a URL and a new name".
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
        // takeLast also shortens the list, so it has to run before the rest is stored as the local
        // files: put a b URL gives one URL and the locals a and b.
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
        // The URL must be taken off first, so that only the command's words are joined. They are
        // joined with single spaces, whatever stood between them on the command line.
        o.urls = QStringList {positional.takeFirst()};
        o.rawCommand = positional.join(QLatin1Char(' '));
    } else if (verb == QLatin1String("cp")) {
        o.verb = Verb::Copy;
        if (!need(positional.size() == 2, "needs a source URL and a target URL"))
            return out;
        o.urls = positional;
    } else if (verb == QLatin1String("sites")) {
        o.verb = Verb::Sites;
        if (!need(positional.isEmpty(), "takes no arguments"))
            return out;
    } else {
        out.error = QStringLiteral("unknown command: %1").arg(verb);
        return out;
    }
    // Has to come after the branches, which set the verb and fill the lists it checks, and before
    // the combinations, which tell tree verbs from plain ones.
    if (o.recursive && !treeVerb(o, out))
        return out;
    const bool treeOptions = o.newer || o.remove || !o.excludes.isEmpty() || o.dryRun
        || !o.includes.isEmpty() || o.sizeOnly;
    // Adds the three switches as 0 or 1, so -1 with --json makes 2 and is refused, while 0 leaves
    // the default form.
    const int lsForms = int(o.namesOnly) + int(o.longLines) + int(o.json);
    const bool getting = o.verb == Verb::Get || o.verb == Verb::GetTree;
    // The first rule that matches gives the error and the rest are skipped, so the order decides
    // which message is shown. ls is tested by name because -r leaves its verb as it is, and
    // recursive alone would let the tree options pass.
    if (treeOptions && (!o.recursive || o.verb == Verb::Ls))
        out.error = QStringLiteral("--newer, --size-only, --delete, --include, --exclude and "
                                   "--dry-run go with get -r, put -r and rm -r only");
    else if (lsForms > 0 && o.verb != Verb::Ls)
        out.error = QStringLiteral("-1, -l and --json go with ls only");
    else if (lsForms > 1)
        out.error = QStringLiteral("ls: -1, -l and --json each choose the form: give one");
    else if (!o.output.isEmpty() && !getting && o.verb != Verb::Ls)
        out.error = QStringLiteral("-o goes with get and ls only");
    else if (o.verb == Verb::GetTree && o.output == QLatin1String("-"))
        out.error = QStringLiteral("get -r writes a folder: -o - (standard output) cannot hold a "
                                   "tree");
    else if (o.createDirs && o.verb != Verb::Put && o.verb != Verb::PutTree)
        out.error = QStringLiteral("--create-dirs goes with put only");
    else if (o.fxp && o.verb != Verb::Copy && o.verb != Verb::CopyTree)
        out.error = QStringLiteral("--fxp goes with cp only");
    else if ((o.verb == Verb::Copy || o.verb == Verb::CopyTree) && (o.ascii || o.resume))
        out.error = QStringLiteral("cp copies bytes as they are and whole: --ascii and -c do not "
                                   "go with it");
    else if (o.parents && o.verb != Verb::Mkdir)
        out.error = QStringLiteral("-p goes with mkdir only");
    else if (o.segments > 1 && !getting)
        out.error = QStringLiteral("--segments goes with get only");
    else if (!o.clientKey.isEmpty() && o.clientCertificate.isEmpty())
        out.error = QStringLiteral("--key goes with --cert");
    else if (!o.pin.isEmpty() && o.insecure)
        out.error = QStringLiteral("--pin and --insecure contradict: --pin trusts one certificate, "
                                   "--insecure any");
    else if (o.resume && o.ascii)
        out.error = QStringLiteral("-c cannot go with --ascii: line-end conversion changes the "
                                   "offsets");
    else if (const QString why = verifyRefusal(o); !why.isEmpty())
        out.error = why;
    // An error that is still empty here means the command line passed all the checks above.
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
        // Only a recognised suffix is cut off; otherwise the last digit would be lost. A lone "k"
        // becomes empty and is refused below.
        if (shift > 0)
            number.chop(1);
    }
    bool ok = false;
    // Writing the test below as !(value > 0) refuses NaN along with zero and negative numbers. The
    // limit applies after the suffix: 931G is 999653638144 and passes, 932G is just over 1e12 and
    // doesn't.
    const double value = number.toDouble(&ok);
    // A terabyte a second is beyond any link; past it the count would overflow.
    if (!ok || !(value > 0) || value * double(qint64(1) << shift) > 1e12)
        return std::nullopt;
    // The conversion drops the fraction, so "0.5" would become 0, which rateLimit takes as no
    // limit. The floor of 1 prevents that.
    return qMax<qint64>(1, qint64(value * double(qint64(1) << shift)));
}

} // namespace cli
