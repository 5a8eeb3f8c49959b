// SPDX-License-Identifier: Apache-2.0
// The command-line client's pure pieces: URLs, .netrc and the options.
#include "ftpurl.h"
#include "netrc.h"
#include "options.h"
#include "outcome.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace cli;

namespace {

struct UrlCase
{
    const char *text;
    bool ok;
    const char *user;
    const char *host;
    int port;
    const char *directory;
    const char *fileName;
};

// ctest shows a case by its URL, not as a dump of the struct's bytes.
void PrintTo(const UrlCase &c, std::ostream *os)
{
    *os << c.text;
}

class UrlTable : public ::testing::TestWithParam<UrlCase>
{
};

TEST_P(UrlTable, TakesTheUrlApart)
{
    const UrlCase &c = GetParam();
    const ParsedUrl parsed = ParseFtpUrl(QString::fromUtf8(c.text));
    ASSERT_EQ(parsed.url.has_value(), c.ok) << parsed.error.toStdString();
    if (!c.ok) {
        EXPECT_FALSE(parsed.error.isEmpty());
        return;
    }
    EXPECT_EQ(parsed.url->user.toStdString(), c.user);
    EXPECT_EQ(parsed.url->host.toStdString(), c.host);
    EXPECT_EQ(parsed.url->port, c.port);
    EXPECT_EQ(parsed.url->directory.toStdString(), c.directory);
    EXPECT_EQ(parsed.url->fileName.toStdString(), c.fileName);
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlTable,
    ::testing::Values(
        UrlCase {"ftp://example.org/file.txt", true, "", "example.org", 21, "", "file.txt"},
        UrlCase {"ftp://bob@127.0.0.1:2121/pub/a/b.bin", true, "bob", "127.0.0.1", 2121, "pub/a",
            "b.bin"},
        UrlCase {"FTP://host/dir/", true, "", "host", 21, "dir", ""},
        UrlCase {"ftp://host", true, "", "host", 21, "", ""},
        UrlCase {"ftp://host//abs/x", true, "", "host", 21, "/abs", "x"},
        UrlCase {"ftp://host/x", true, "", "host", 21, "", "x"},
        UrlCase {"ftp://a%40b@host/my%20file%25.txt", true, "a@b", "host", 21, "", "my file%.txt"},
        UrlCase {"ftp://[::1]:2100/f", true, "", "::1", 2100, "", "f"},
        UrlCase {"ftp://host/caf%C3%A9", true, "", "host", 21, "", "caf\xC3\xA9"},
        // The path's bytes stay as they are, UTF-8 or not.
        UrlCase {"ftp://host/d%E9j%E0/%FCber.py", true, "", "host", 21, "d\xE9j\xE0", "\374ber.py"},
        UrlCase {"ftp://host/\xC3\xA9t\xC3\xA9", true, "", "host", 21, "", "\xC3\xA9t\xC3\xA9"},
        // A '%' not followed by two hex digits is the name's own.
        UrlCase {"ftp://host/logs/50%off.html", true, "", "host", 21, "logs", "50%off.html"},
        UrlCase {"ftp://host/%zz", true, "", "host", 21, "", "%zz"},
        UrlCase {"ftp://host/%g1", true, "", "host", 21, "", "%g1"},
        UrlCase {"ftp://host/%%41", true, "", "host", 21, "", "%A"},
        UrlCase {"ftp://host/100%", true, "", "host", 21, "", "100%"},
        UrlCase {"ftp://host/a%4", true, "", "host", 21, "", "a%4"},
        UrlCase {"ftp://host/%4a%4A", true, "", "host", 21, "", "JJ"},
        UrlCase {"ftp://host/d%/f", true, "", "host", 21, "d%", "f"},
        // A control character would split the command line.
        UrlCase {"ftp://host/a%0D%0ADELE%20b", false, "", "", 0, "", ""},
        UrlCase {"ftp://bob:secret@host/f", false, "", "", 0, "", ""},
        UrlCase {"http://host/f", false, "", "", 0, "", ""},
        UrlCase {"ftp:///f", false, "", "", 0, "", ""},
        UrlCase {"ftp://host:0/f", false, "", "", 0, "", ""},
        UrlCase {"ftp://host:99999/f", false, "", "", 0, "", ""},
        UrlCase {"ftp://host:x/f", false, "", "", 0, "", ""},
        // ftps:// is implicit TLS, on port 990 unless the URL names one.
        UrlCase {"ftps://bob@host/d/f", true, "bob", "host", 990, "d", "f"},
        UrlCase {"FTPS://host:2990/f", true, "", "host", 2990, "", "f"},
        UrlCase {"ftps:///f", false, "", "", 0, "", ""}),
    [](const ::testing::TestParamInfo<UrlCase> &info) {
        return "case" + std::to_string(info.index) + (info.param.ok ? "_ok" : "_refused");
    });

TEST(AbsoluteDirectory, JoinsRelativeToTheLoginFolder)
{
    EXPECT_EQ(AbsoluteDirectory("/home/bob", "pub"), "/home/bob/pub");
    EXPECT_EQ(AbsoluteDirectory("/", "pub"), "/pub");
    EXPECT_EQ(AbsoluteDirectory("/home/bob/", ""), "/home/bob/");
    EXPECT_EQ(AbsoluteDirectory("", "pub"), "/pub");
    EXPECT_EQ(AbsoluteDirectory("/home/bob", "/etc"), "/etc");
}

TEST(Names, ShownAsUtf8WhereValidAndEscapedWhereNot)
{
    struct Case
    {
        QByteArray bytes;
        QString shown;
        bool local; // names a local file exactly
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt", true},
        {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", QString::fromUtf8("été 日本"), true},
        {"\xF0\x9F\x9A\x80.txt", QString::fromUtf8("🚀.txt"), true},
        {"\xE9t\xE9.bin", "\\xE9t\\xE9.bin", false},
        {"\374ber", "\\xFCber", false},
        // Overlong forms, surrogates, a cut sequence: each byte escaped.
        {"\xC0\xAF", "\\xC0\\xAF", false},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", false},
        {"a\xE6\x97", "a\\xE6\\x97", false},
        {"\xC3\xA9\xFF", QString::fromUtf8("é") + "\\xFF", false},
        // Control characters (C0, DEL, C1 in UTF-8) are shown, not obeyed.
        {"a\x1b[2Jb\x7f", "a\\x1B[2Jb\\x7F", true},
        {"\xC2\x9B"
         "1m\xC2\xA0",
            "\\xC2\\x9B1m\u00a0", true},
        // Invisible format characters: a right-to-left override that shows
        // "exe.txt" as "txt.exe", an isolate, zero-width marks, a byte order
        // mark, a tag character (beyond the BMP), the line and paragraph
        // separators. Each is shown by its bytes; visible letters are not.
        {"a\xE2\x80\xAEtxt.exe", "a\\xE2\\x80\\xAEtxt.exe", true},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9", true},
        {"a\xE2\x80\x8B\xE2\x80\x8D\xEF\xBB\xBF"
         "b",
            "a\\xE2\\x80\\x8B\\xE2\\x80\\x8D\\xEF\\xBB\\xBFb", true},
        {"t\xF3\xA0\x80\x81", "t\\xF3\\xA0\\x80\\x81", true},
        {"l\xE2\x80\xA8p\xE2\x80\xA9", "l\\xE2\\x80\\xA8p\\xE2\\x80\\xA9", true},
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x94", QString::fromUtf8("שלום —"), true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ShownName(c.bytes), c.shown) << c.bytes.toHex().toStdString();
        const auto local = LocalName(c.bytes);
        EXPECT_EQ(local.has_value(), c.local) << c.bytes.toHex().toStdString();
        if (local)
            EXPECT_EQ(QFile::encodeName(*local), c.bytes);
        EXPECT_EQ(WireText(c.bytes).toLatin1(), c.bytes);
    }
}

// A line of the client's own (a server's reply, a listed name in a message)
// shows what the terminal would obey or hide, and nothing else.
TEST(Names, EscapedControlsShowsWhatATerminalWouldHide)
{
    struct Case
    {
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("550 ok"), QStringLiteral("550 ok")},
        {QStringLiteral("a\x1b[2J"), QStringLiteral("a\\x1B[2J")},
        {QString::fromUtf8("\xC2\x85"), QStringLiteral("\\x85")},
        {QString::fromUtf8("a\xE2\x80\xAEtxt.exe"), QStringLiteral("a\\xE2\\x80\\xAEtxt.exe")},
        {QString::fromUtf8("\xE2\x80\xA8\xE2\x80\xA9"),
            QStringLiteral("\\xE2\\x80\\xA8\\xE2\\x80\\xA9")},
        {QString::fromUtf8("t\xF3\xA0\x80\x81"), QStringLiteral("t\\xF3\\xA0\\x80\\x81")},
        {QString::fromUtf8("\xC3\xA9t\xC3\xA9 \xF0\x9F\x9A\x80"), QString::fromUtf8("été 🚀")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EscapedControls(c.text), c.shown) << c.text.toStdString();
    // The wire form of a name beyond Latin-1 is shown the same way.
    EXPECT_EQ(Shown(QString::fromUtf8("x\xE2\x80\xAEy")), QStringLiteral("x\\xE2\\x80\\xAEy"));
}

TEST(Netrc, FindsTheMachineAndLogin)
{
    const QString text
        = QStringLiteral("# comment\n"
                         "machine other login x password y\n"
                         "machine Files.Example login bob password b0b\n"
                         "machine files.example\n  login carol\n  password c4rol\n"
                         "macdef init\ncd pub\nmachine files.example login eve password evil\n\n"
                         "default login anonymous password guest\n");
    auto bob = FindNetrcEntry(text, "files.example", "bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->password, "b0b");
    auto carol = FindNetrcEntry(text, "FILES.EXAMPLE", "carol");
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->password, "c4rol");
    auto first = FindNetrcEntry(text, "files.example");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->login, "bob");
    // Lines inside a macro body are no entries.
    auto eve = FindNetrcEntry(text, "files.example", "eve");
    EXPECT_FALSE(eve.has_value() && eve->password == "evil");
    auto fallback = FindNetrcEntry(text, "nowhere", "anonymous");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->password, "guest");
    EXPECT_FALSE(FindNetrcEntry("machine a login b", "a", "b")->password.size());
    EXPECT_FALSE(FindNetrcEntry("", "a").has_value());
}

struct OptionCase
{
    std::vector<const char *> args;
    bool ok;
    Verb verb;
};

// Each case parsed: refused, or accepted as its verb.
template<size_t N> void CheckOptionCases(const OptionCase (&cases)[N])
{
    for (const OptionCase &c : cases) {
        QStringList args;
        for (const char *a : c.args)
            args << QString::fromUtf8(a);
        const ParsedOptions parsed = ParseOptions(args);
        EXPECT_EQ(parsed.error.isEmpty(), c.ok)
            << args.join(' ').toStdString() << ": " << parsed.error.toStdString();
        if (c.ok)
            EXPECT_EQ(parsed.options.verb, c.verb) << args.join(' ').toStdString();
    }
}

TEST(Options, AcceptsTheCommandsAndRefusesBadUse)
{
    const OptionCase cases[] = {
        {{"get", "ftp://h/a"}, true, Verb::Get},
        {{"get", "ftp://h/a", "ftp://h/b", "-o", "dir"}, true, Verb::Get},
        {{"--ascii", "put", "a", "b", "ftp://h/d/"}, true, Verb::Put},
        {{"ls", "ftp://h/"}, true, Verb::Ls},
        {{"size", "ftp://h/a", "ftp://h/b"}, true, Verb::Size},
        {{"rm", "ftp://h/a"}, true, Verb::Rm},
        {{"mv", "ftp://h/a", "b"}, true, Verb::Mv},
        {{"raw", "ftp://h/", "SITE", "-x", "HELP"}, true, Verb::Raw},
        {{"--timeout", "2", "size", "ftp://h/a"}, true, Verb::Size},
        {{"mkdir", "ftp://h/a/", "ftp://h/b"}, true, Verb::Mkdir},
        {{"rmdir", "ftp://h/a/"}, true, Verb::Rmdir},
        {{"put", "--create-dirs", "a", "ftp://h/d/e/"}, true, Verb::Put},
        {{}, false, Verb::None},
        {{"fetch", "ftp://h/a"}, false, Verb::None},
        {{"get"}, false, Verb::None},
        {{"put", "ftp://h/a"}, false, Verb::None},
        {{"mv", "ftp://h/a"}, false, Verb::None},
        {{"ls", "ftp://h/a", "ftp://h/b"}, false, Verb::None},
        {{"--timeout", "soon", "get", "ftp://h/a"}, false, Verb::None},
        {{"--bogus", "get", "ftp://h/a"}, false, Verb::None},
        {{"get", "ftp://h/a", "-o"}, false, Verb::None},
        {{"rm", "ftp://h/a", "-o", "x"}, false, Verb::None},
        {{"mkdir"}, false, Verb::None},
        {{"--create-dirs", "get", "ftp://h/a"}, false, Verb::None},
        {{"mkdir", "ftp://h/a", "-o", "x"}, false, Verb::None},
        {{"--segments", "4", "-j", "2", "get", "ftp://h/a"}, true, Verb::Get},
        {{"--segments", "0", "get", "ftp://h/a"}, false, Verb::None},
        {{"--segments", "65", "get", "ftp://h/a"}, false, Verb::None},
        {{"get", "ftp://h/a", "--segments"}, false, Verb::None},
    };
    CheckOptionCases(cases);
    const ParsedOptions raw = ParseOptions({"raw", "ftp://h/", "SITE", "-x", "HELP"});
    EXPECT_EQ(raw.options.rawCommand, "SITE -x HELP");
    const ParsedOptions put = ParseOptions({"put", "a", "b", "ftp://h/d/"});
    EXPECT_EQ(put.options.locals, QStringList({"a", "b"}));
    EXPECT_EQ(put.options.urls, QStringList({"ftp://h/d/"}));
    // Passive unless --active is given.
    EXPECT_FALSE(put.options.active);
    EXPECT_TRUE(ParseOptions({"--active", "get", "ftp://h/f"}).options.active);
    EXPECT_TRUE(cli::UsageText().contains("--active"));

    const ParsedOptions tls
        = ParseOptions({"--tls", "--cacert", "ca.pem", "--insecure", "get", "ftp://h/f"});
    ASSERT_TRUE(tls.error.isEmpty()) << tls.error.toStdString();
    EXPECT_TRUE(tls.options.tls);
    EXPECT_EQ(tls.options.caCert, "ca.pem");
    EXPECT_TRUE(tls.options.insecure);
    EXPECT_FALSE(ParseOptions({"get", "ftp://h/f"}).options.tls);
    EXPECT_FALSE(ParseOptions({"get", "ftp://h/f", "--cacert"}).error.isEmpty());

    EXPECT_EQ(ParseOptions({"--segments", "4", "get", "ftp://h/f"}).options.segments, 4);
    EXPECT_EQ(ParseOptions({"get", "ftp://h/f"}).options.segments, 1);
    EXPECT_TRUE(cli::UsageText().contains("--segments N"));
}

TEST(Options, RatesTakeSuffixesAndRefuseNonsense)
{
    const struct
    {
        const char *text;
        qint64 rate; // 0: refused
    } cases[] = {{"1000", 1000}, {"500k", 500 * 1024}, {"500K", 500 * 1024},
        {"2M", 2 * 1024 * 1024}, {"1.5m", 3 * 512 * 1024}, {"5G", Q_INT64_C(5) << 30}, {"0", 0},
        {"-1k", 0}, {"", 0}, {"fast", 0}, {"2T", 0}, {"k", 0}, {"nan", 0}, {"1e13", 0}};
    for (const auto &c : cases) {
        const auto rate = ParseRate(QString::fromLatin1(c.text));
        EXPECT_EQ(rate.value_or(0), c.rate) << c.text;
    }
    const ParsedOptions limited = ParseOptions({"--limit-rate", "2M", "get", "ftp://h/f"});
    ASSERT_TRUE(limited.error.isEmpty()) << limited.error.toStdString();
    EXPECT_EQ(limited.options.rateLimit, 2 * 1024 * 1024);
    EXPECT_FALSE(ParseOptions({"--limit-rate", "soon", "get", "ftp://h/f"}).error.isEmpty());
    EXPECT_FALSE(ParseOptions({"get", "ftp://h/f", "--limit-rate"}).error.isEmpty());
}

// --help names every option with its short form, and the exit statuses.
TEST(Options, HelpListsShortFormsAndExitStatuses)
{
    const QString help = UsageText();
    for (const char *form : {"-h, --help", "-v, --verbose", "-q, --quiet", "-c, --continue",
             "-j, --parallel", "-o, --output", "--limit-rate", "--retry", "--version"})
        EXPECT_TRUE(help.contains(QLatin1String(form))) << form;
    for (const char *status : {"0 success", "2 usage error", "3 local file", "4 network", "5 TLS",
             "6 login refused", "7 protocol", "8 the server refused", "130 interrupted"})
        EXPECT_TRUE(help.contains(QLatin1String(status))) << status;
}

// URLs of one server share a connection only with the same kind of TLS.
TEST(Urls, ImplicitTlsIsAnotherServer)
{
    const auto plain = ParseFtpUrl("ftp://bob@host:990/f");
    const auto secure = ParseFtpUrl("ftps://bob@host/f");
    ASSERT_TRUE(plain.url && secure.url);
    EXPECT_FALSE(plain.url->implicitTls);
    EXPECT_TRUE(secure.url->implicitTls);
    EXPECT_NE(plain.url->serverKey(), secure.url->serverKey());
}

} // namespace

namespace {

// -r turns get, put and rm into their tree forms; the tree options need it.
TEST(Options, TreeForms)
{
    const OptionCase cases[] = {
        {{"get", "-r", "ftp://h/d/"}, true, Verb::GetTree},
        {{"-r", "get", "ftp://h/d/", "-o", "here"}, true, Verb::GetTree},
        {{"put", "--recursive", "dir", "ftp://h/d/"}, true, Verb::PutTree},
        {{"rm", "-r", "ftp://h/d/"}, true, Verb::RmTree},
        {{"-j", "4", "--newer", "--delete", "--exclude", "*.o", "--exclude", "tmp", "--dry-run",
             "get", "-r", "ftp://h/d/"},
            true, Verb::GetTree},
        {{"get", "-r", "ftp://h/a/", "ftp://h/b/"}, false, Verb::None},
        {{"put", "-r", "a", "b", "ftp://h/d/"}, false, Verb::None},
        {{"ls", "-r", "ftp://h/d/"}, true, Verb::Ls},
        {{"--newer", "get", "ftp://h/a"}, false, Verb::None},
        {{"--delete", "put", "a", "ftp://h/d/"}, false, Verb::None},
        {{"--dry-run", "rm", "ftp://h/a"}, false, Verb::None},
        {{"get", "-r", "ftp://h/d/", "--exclude"}, false, Verb::None},
        {{"rm", "-r", "ftp://h/d/", "-o", "x"}, false, Verb::None},
    };
    CheckOptionCases(cases);
    const Options o = ParseOptions({"--exclude", "*.o", "--exclude", "tmp", "--newer", "--delete",
                                       "--dry-run", "put", "-r", "dir", "ftp://h/d/"})
                          .options;
    EXPECT_EQ(o.excludes, QStringList({"*.o", "tmp"}));
    EXPECT_TRUE(o.newer && o.remove && o.dryRun && o.recursive);
    EXPECT_EQ(o.locals, QStringList({"dir"}));
}

} // namespace

namespace {

// The forms getopt users expect: a value after '=' or run into its short
// letter, "--" ending the options, options after the command; and the
// combinations that contradict refused.
TEST(Options, ValuesJoinedAndCombinationsThatContradict)
{
    const OptionCase cases[] = {
        {{"--limit-rate=1M", "--parallel=4", "--output=x", "get", "ftp://h/a"}, true, Verb::Get},
        {{"-j4", "get", "ftp://h/a", "-ox"}, true, Verb::Get},
        {{"get", "--", "ftp://h/-a"}, true, Verb::Get},
        {{"get", "ftp://h/a", "--retry=0"}, true, Verb::Get},
        {{"--timeout=0.5", "get", "ftp://h/a"}, true, Verb::Get},
        {{"--timeout", "0", "get", "ftp://h/a"}, false, Verb::None},
        {{"--timeout", "-1", "get", "ftp://h/a"}, false, Verb::None},
        {{"--timeout=", "get", "ftp://h/a"}, false, Verb::None},
        {{"--segments", "4", "put", "a", "ftp://h/"}, false, Verb::None},
        {{"--segments", "4", "ls", "ftp://h/"}, false, Verb::None},
        {{"--segments", "4", "get", "-r", "ftp://h/d/"}, true, Verb::GetTree},
        {{"get", "-r", "ftp://h/d/", "-o", "-"}, false, Verb::None},
        {{"put", "-r", "--create-dirs", "d", "ftp://h/a/b/"}, true, Verb::PutTree},
        {{"--output"}, false, Verb::None},
        {{"-x", "get", "ftp://h/a"}, false, Verb::None},
        {{"--parallel=0", "get", "ftp://h/a"}, false, Verb::None},
    };
    CheckOptionCases(cases);
    const Options joined = ParseOptions(
        {"--limit-rate=1M", "-j4", "--output=x", "--timeout=2.5", "get", "ftp://h/a"})
                               .options;
    EXPECT_EQ(joined.rateLimit, 1024 * 1024);
    EXPECT_EQ(joined.parallel, 4);
    EXPECT_EQ(joined.output, "x");
    EXPECT_EQ(joined.timeoutMs, 2500);
    EXPECT_EQ(ParseOptions({"get", "--", "ftp://h/-a"}).options.urls, QStringList({"ftp://h/-a"}));
    // What the parser says of a bad word names it.
    EXPECT_EQ(ParseOptions({"-x", "get", "ftp://h/a"}).error, "unknown option: -x");
    EXPECT_EQ(ParseOptions({"--bogus=1", "get", "ftp://h/a"}).error, "unknown option: --bogus=1");
    EXPECT_EQ(ParseOptions({"get", "ftp://h/a", "--output"}).error, "--output needs a value");
    EXPECT_EQ(ParseOptions({"get", "ftp://h/a", "-o"}).error, "-o needs a value");
    // The raw command's own words stay its own, options or not.
    const Options raw = ParseOptions({"-q", "raw", "ftp://h/", "SITE", "--help", "-j4"}).options;
    EXPECT_FALSE(raw.help);
    EXPECT_TRUE(raw.quiet);
    EXPECT_EQ(raw.rawCommand, "SITE --help -j4");
}

// Every row of the option table is in --help, with its value's name.
TEST(Options, HelpShowsEveryRowOfTheTable)
{
    const QString help = UsageText();
    for (const OptionRow &row : OptionTable()) {
        QString form = QStringLiteral("--") + QLatin1String(row.name);
        if (row.value)
            form += QLatin1Char(' ') + QLatin1String(row.value);
        EXPECT_TRUE(help.contains(form)) << form.toStdString();
        if (row.letter)
            EXPECT_TRUE(help.contains(QStringLiteral("-%1, --").arg(QLatin1Char(row.letter))))
                << row.name;
    }
}

} // namespace
