// SPDX-License-Identifier: Apache-2.0
// Wildcards of the client: the matcher, and the pattern a URL's last part
// gives (a percent-encoded wildcard is a literal character): tables.
#include "ftpurl.h"
#include "wildcards.h"

#include <gtest/gtest.h>

namespace {

struct GlobCase
{
    const char *pattern;
    const char *name;
    bool matches;
};

std::ostream &operator<<(std::ostream &os, const GlobCase &c)
{
    return os << '"' << c.pattern << "\" ~ \"" << c.name << '"';
}

const GlobCase GlobCases[] = {
    {"*.gz", "a.gz", true},
    {"*.gz", "a.gz.1", false},
    {"*.gz", ".gz", false}, // a hidden name needs a literal dot
    {".*", ".hidden", true},
    {"\\.*", ".hidden", true},
    {"*", ".hidden", false},
    {"*", "any name at all", true},
    {"*", "", true},
    {"f?.dat", "f1.dat", true},
    {"f?.dat", "f10.dat", false},
    {"f*1*", "f-1-1", true},
    {"*a*b*c", "xaxbxbxc", true},
    {"*a*b*c", "xaxbxbxcx", false},
    {"[abc]x", "bx", true},
    {"[abc]x", "dx", false},
    {"[a-c]x", "cx", true},
    {"[!a-c]x", "dx", true},
    {"[^a-c]x", "ax", false},
    {"[]]x", "]x", true},
    {"[a-]x", "-x", true},
    {"[", "[", true}, // an unclosed bracket is itself
    {"a[b", "a[b", true},
    {"\\*", "*", true},
    {"\\*", "x", false},
    {"a\\?", "a?", true},
    {"a\\?", "ab", false},
    {"a\\\\b", "a\\b", true},
    {"[\\]]", "]", true},
    {"\xC3\xBC*",
        "\xC3\xBC"
        "ber.py",
        true},
    {"?", "\xE9", true}, // one byte, whatever it is
    {"[\x80-\xFF]", "\xE9", true},
    {"abc", "abc", true},
    {"abc", "abcd", false},
    {"", "", true},
    {"", "a", false},
};

class Glob : public ::testing::TestWithParam<GlobCase>
{
};

TEST_P(Glob, Matches)
{
    const GlobCase &c = GetParam();
    EXPECT_EQ(cli::GlobMatches(c.pattern, c.name), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, Glob, ::testing::ValuesIn(GlobCases));

struct PatternCase
{
    const char *url;
    const char *fileName;
    const char *pattern; // "" when the last part holds no wildcard
};

std::ostream &operator<<(std::ostream &os, const PatternCase &c)
{
    return os << c.url;
}

const PatternCase PatternCases[] = {
    {"ftp://h/logs/*.gz", "*.gz", "*.gz"},
    {"ftp://h/logs/a?[0-9].gz", "a?[0-9].gz", "a?[0-9].gz"},
    {"ftp://h/logs/plain.gz", "plain.gz", ""},
    // Percent-encoded: literal, so no pattern at all, or an escaped one.
    {"ftp://h/logs/star%2A.gz", "star*.gz", ""},
    {"ftp://h/logs/%2a%3F%5B%5D", "*?[]", ""},
    {"ftp://h/logs/star%2A*", "star**", "star\\**"},
    {"ftp://h/logs/%5Bx%5D*", "[x]*", "\\[x\\]*"},
    // A backslash is always literal; encoded bytes are decoded as ever.
    {"ftp://h/logs/a\\b*", "a\\b*", "a\\\\b*"},
    {"ftp://h/logs/%C3%BC*", "\xC3\xBC*", "\xC3\xBC*"},
    {"ftp://h/logs/with%20space*", "with space*", "with space*"},
    // Only the last part is a pattern.
    {"ftp://h/lo*gs/plain", "plain", ""},
    {"ftp://h/lo*gs/", "", ""},
    {"ftp://h/a%2F*", "*", "*"},
    {"ftp://h/*", "*", "*"},
};

class UrlPattern : public ::testing::TestWithParam<PatternCase>
{
};

TEST_P(UrlPattern, LastPartOnly)
{
    const PatternCase &c = GetParam();
    const cli::ParsedUrl parsed = cli::ParseFtpUrl(QString::fromUtf8(c.url));
    ASSERT_TRUE(parsed.url.has_value()) << parsed.error.toStdString();
    EXPECT_EQ(parsed.url->fileName, QByteArray(c.fileName));
    EXPECT_EQ(parsed.url->pattern, QByteArray(c.pattern));
}

// An encoded star matches only a star; a typed one anything.
TEST(UrlPattern, EncodedStarIsLiteral)
{
    const auto url = cli::ParseFtpUrl(QStringLiteral("ftp://h/d/star%2A*")).url;
    ASSERT_TRUE(url.has_value());
    EXPECT_TRUE(cli::GlobMatches(url->pattern, "star*.gz"));
    EXPECT_TRUE(cli::GlobMatches(url->pattern, "star*"));
    EXPECT_FALSE(cli::GlobMatches(url->pattern, "starx.gz"));
}

INSTANTIATE_TEST_SUITE_P(Urls, UrlPattern, ::testing::ValuesIn(PatternCases));

} // namespace
