// SPDX-License-Identifier: Apache-2.0
// Plans as tables: two walks and the options in, the steps out, in the order
// they run.
#include "trees/trees.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

using trees::NodeKind;
using trees::StepKind;

// Feeds trees::MakePlan with pairs of hand-written walks and compares the steps it returns, order
// included, with the expected ones. walkOf() turns short item strings into a Walk and kindName()
// turns a step's kind back into a word, so both ends of a row are plain text. File times are
// offsets in seconds from this fixed instant, which keeps the results independent of the clock.
// Other tests call the name check, the exclude globs and the path display directly, and a last
// table runs the include and size-only options through the same two helpers.
const QDateTime T0 = QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0), Qt::UTC);

// "d:a" a folder, "f:a/b=12@0" a file of 12 bytes at T0+0 s, "l:x" a link,
// "o:p" a FIFO.
trees::Walk walkOf(const QStringList &items)
{
    trees::Walk walk;
    for (const QString &item : items) {
        trees::Node node;
        // The letter and the colon take two characters; the rest is the path, followed by size and
        // time for a file. Any letter other than d, l or o makes a file.
        const QChar kind = item[0];
        QString rest = item.mid(2);
        node.kind = kind == QLatin1Char('d') ? NodeKind::Folder
            : kind == QLatin1Char('l')       ? NodeKind::Link
            : kind == QLatin1Char('o')       ? NodeKind::Other
                                             : NodeKind::File;
        if (node.kind == NodeKind::Other)
            node.what = QStringLiteral("a FIFO");
        // For "a/b=12@0", eq is 3 and at is 6, so the size is the two characters from 4 and the
        // path is cut to "a/b". The cut comes last because both indexes count in the uncut string.
        // The first of each sign is taken, so a path written here must hold neither "=" nor "@".
        if (node.kind == NodeKind::File) {
            const qsizetype eq = rest.indexOf(QLatin1Char('='));
            const qsizetype at = rest.indexOf(QLatin1Char('@'));
            node.size = rest.mid(eq + 1, at - eq - 1).toLongLong();
            node.modified = T0.addSecs(rest.mid(at + 1).toInt());
            node.exactTime = true;
            rest = rest.left(eq);
        }
        node.path = rest.toUtf8();
        walk.nodes << node;
    }
    return walk;
}

// Gives the words used in the expected steps. The switch has no default, so a compiler that warns
// about unhandled enumerators points here when a StepKind is added; such a step would get an empty
// word and match no row.
QString kindName(StepKind kind)
{
    switch (kind) {
    case StepKind::MakeFolder:
        return QStringLiteral("mkdir");
    case StepKind::SendFile:
        return QStringLiteral("send");
    case StepKind::SkipFile:
        return QStringLiteral("skip");
    case StepKind::RemoveFile:
        return QStringLiteral("rm");
    case StepKind::RemoveFolder:
        return QStringLiteral("rmdir");
    case StepKind::SetTime:
        return QStringLiteral("time");
    case StepKind::Conflict:
        return QStringLiteral("conflict");
    case StepKind::SkipLink:
        return QStringLiteral("link");
    case StepKind::SkipOther:
        return QStringLiteral("other");
    }
    return QString();
}

// One row: two walks in the notation of walkOf(), the options, and the steps they must give. An
// empty list of steps means that nothing is planned, as for an excluded FIFO.
struct PlanCase
{
    const char *name;
    QStringList source;
    QStringList target;
    // With equal sizes, a source 1 second ahead is still skipped and one 2 seconds ahead is sent.
    // Another size is sent even where the target is 60 seconds newer.
    bool newer;
    // Also lets a file take the place of a folder or a link, which is a conflict without it. A
    // FIFO in the target stays even with this set.
    bool remove;
    // Matched on both sides: "*.tmp" keeps a source file from being sent and a target file from
    // being removed, even with remove set.
    QStringList excludes;
    // Order counts: "rm g/h/f" comes before "rmdir g/h", and that before "rmdir g", because a
    // folder must be empty to be removed. Likewise "rm a" precedes "send a" where a file replaces
    // a link, and folders are made before the files that go into them.
    QStringList steps; // "kind path"
};

class PlanTable : public testing::TestWithParam<PlanCase>
{
};

TEST_P(PlanTable, Steps)
{
    const PlanCase &c = GetParam();
    trees::PlanOptions options;
    options.newer = c.newer;
    options.remove = c.remove;
    options.excludes = c.excludes;
    const trees::Plan plan = trees::MakePlan(walkOf(c.source), walkOf(c.target), options);
    QStringList got;
    for (const trees::Step &step : plan.steps)
        got << kindName(step.kind) + QLatin1Char(' ') + QString::fromUtf8(step.path);
    // Joined into one string, a mismatch prints both sequences in full as readable text.
    EXPECT_EQ(got.join(QLatin1String(" | ")).toStdString(),
        c.steps.join(QLatin1String(" | ")).toStdString());
}

// The items are not in the order of the steps: a/one stands before a/b here, yet the plan makes
// all four folders first and then sends a/b/two before a/one. An empty file and a name with a
// space and a non-ASCII letter are included.
const QStringList Tree
    = {"d:a", "f:a/one=3@0", "d:a/empty", "d:a/b", "f:a/b/two=0@5", "f:top=9@0", "d:n ü"};

// clang-format off
const PlanCase Cases[] = {
    {"EverythingIntoAnEmptyTarget", Tree, {}, false, false, {},
     {"mkdir a", "mkdir a/b", "mkdir a/empty", "mkdir n ü",
      "send a/b/two", "time a/b/two", "send a/one", "time a/one", "send top", "time top"}},
    {"WithoutNewerEveryFileIsSentAgain", {"f:x=1@0"}, {"f:x=1@0"}, false, false, {},
     {"send x", "time x"}},
    {"NewerSkipsTheSameFile", {"f:x=1@0"}, {"f:x=1@0"}, true, false, {}, {"skip x"}},
    {"NewerSkipsWithinASecond", {"f:x=1@1"}, {"f:x=1@0"}, true, false, {}, {"skip x"}},
    {"NewerSendsAnOlderCopy", {"f:x=1@2"}, {"f:x=1@0"}, true, false, {}, {"send x", "time x"}},
    {"NewerLeavesANewerCopy", {"f:x=1@0"}, {"f:x=1@60"}, true, false, {}, {"skip x"}},
    {"NewerSendsAnotherSize", {"f:x=2@0"}, {"f:x=1@60"}, true, false, {}, {"send x", "time x"}},
    {"NewerTouchesOnlyTheChangedFile", {"d:a", "f:a/x=1@0", "f:a/y=4@90"},
     {"d:a", "f:a/x=1@0", "f:a/y=4@0"}, true, false, {},
     {"skip a/x", "send a/y", "time a/y"}},
    {"WithoutDeleteNothingIsRemoved", {"f:x=1@0"}, {"f:x=1@0", "f:old=1@0", "d:gone"}, true,
     false, {}, {"skip x"}},
    {"DeleteRemovesDeepestFirst", {"f:x=1@0"},
     {"f:x=1@0", "d:g", "d:g/h", "f:g/h/f=1@0", "f:g/z=1@0", "f:old=1@0"}, true, true, {},
     {"rm g/h/f", "rm g/z", "rmdir g/h", "rm old", "rmdir g", "skip x"}},
    {"ExcludedOnBothSides", {"f:keep=1@0", "f:skip.tmp=1@0", "d:cache", "f:cache/x=1@0"},
     {"f:old.tmp=1@0", "d:cache"}, false, true, {"*.tmp", "cache"},
     {"send keep", "time keep"}},
    {"ALinkIsReportedNotFollowed", {"l:ln", "f:x=1@0"}, {}, false, false, {},
     {"link ln", "send x", "time x"}},
    {"AFileWhereAFolderIs", {"f:a=1@0"}, {"d:a", "f:a/in=1@0"}, false, false, {},
     {"conflict a"}},
    {"AFolderWhereAFileIs", {"d:a", "f:a/in=1@0"}, {"f:a=1@0"}, false, false, {},
     {"conflict a"}},
    {"DeleteReplacesAFolderByAFile", {"f:a=1@0"}, {"d:a", "f:a/in=1@0"}, false, true, {},
     {"rm a/in", "rmdir a", "send a", "time a"}},
    {"AFileIsNeverWrittenThroughALink", {"f:a=1@0"}, {"l:a"}, false, false, {},
     {"conflict a"}},
    {"DeleteReplacesALink", {"f:a=1@0"}, {"l:a"}, false, true, {}, {"rm a", "send a", "time a"}},
    // A FIFO, socket or device is never opened, written, removed or made a
    // folder of, on either side, with or without --delete.
    {"AFifoInTheTargetIsSkipped", {"f:p=1@0", "f:x=1@0"}, {"o:p"}, false, false, {},
     {"other p", "send x", "time x"}},
    {"DeleteLeavesAFifoWhereAFileGoes", {"f:p=1@0"}, {"o:p"}, false, true, {}, {"other p"}},
    {"NothingGoesBelowAFifoWhereAFolderGoes", {"d:a", "f:a/in=1@0", "d:a/b"}, {"o:a"}, false,
     true, {}, {"other a"}},
    {"DeleteLeavesAFifoTheSourceLacks", {"f:x=1@0"}, {"o:gone", "f:x=1@0"}, true, true, {},
     {"skip x"}},
    {"AFifoOfTheSourceIsSkippedAndRemovesNothing", {"o:p", "f:x=1@0"}, {"f:p=1@0"}, false, true,
     {}, {"other p", "send x", "time x"}},
    {"AnExcludedFifoIsNotSaid", {"o:p.tmp"}, {}, false, false, {"*.tmp"}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Plans, PlanTable, testing::ValuesIn(Cases),
    [](const testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

// The text that walkOf() puts into Node::what has to travel through the plan into the step's
// message.
TEST(Plan, ADryRunSaysWhatASkippedEntryIs)
{
    const trees::Plan plan = trees::MakePlan(walkOf({"f:q=1@0"}), walkOf({"o:q"}), {});
    // Ends the test if there is no step, since the next line indexes the first one.
    ASSERT_EQ(plan.steps.size(), 1);
    EXPECT_EQ(trees::StepText(plan.steps[0]).toStdString(), "skip q (a FIFO, not a regular file)");
}

TEST(Plan, CountsAndBytes)
{
    const trees::Plan plan = trees::MakePlan(walkOf(Tree), trees::Walk(), trees::PlanOptions());
    EXPECT_EQ(plan.count(StepKind::SendFile), 3);
    EXPECT_EQ(plan.count(StepKind::MakeFolder), 4);
    // The files have 3, 0 and 9 bytes: the empty one counts as a send but adds nothing here.
    EXPECT_EQ(plan.bytesToSend(), 12);
}

struct NameCase
{
    QByteArray name;
    trees::NameVerdict verdict;
};

TEST(Names, SafetyRules)
{
    using V = trees::NameVerdict;
    // Only the exact names "." and ".." are skipped, so "..x" is an ordinary name. A slash, a zero
    // byte or a line break anywhere leads to refusal. The name with the zero byte is built with
    // its length, since a plain literal would end at "a".
    const NameCase cases[] = {
        {"plain", V::Take},
        {"with space", V::Take},
        {"\xc3\xbc", V::Take},
        {"..x", V::Take},
        {".", V::Skip},
        {"..", V::Skip},
        {"", V::Refuse},
        {"/etc/passwd", V::Refuse},
        {"../x", V::Refuse},
        {"a/b", V::Refuse},
        {QByteArray("a\0b", 3), V::Refuse},
        {"a\nb", V::Refuse},
        {"a\rb", V::Refuse},
    };
    for (const NameCase &c : cases) {
        QString why;
        EXPECT_EQ(int(trees::CheckName(c.name, &why)), int(c.verdict)) << c.name.toStdString();
        // A reason is due for a refusal and for nothing else: a skipped name must leave why empty
        // just as a taken one does.
        EXPECT_EQ(why.isEmpty(), c.verdict != V::Refuse) << c.name.toStdString();
    }
}

// A glob has to cover the whole name: "*.tmp" does not match "a.tmpx", nor "cache" the longer
// "caches". The "?" stands for exactly one character, so "x?" takes "xy" but not "x".
TEST(Names, ExcludesMatchNames)
{
    const QStringList globs = {"*.tmp", "cache", "x?"};
    EXPECT_TRUE(trees::Excluded("a.tmp", globs));
    EXPECT_TRUE(trees::Excluded("cache", globs));
    EXPECT_TRUE(trees::Excluded("xy", globs));
    EXPECT_FALSE(trees::Excluded("a.tmpx", globs));
    EXPECT_FALSE(trees::Excluded("caches", globs));
    EXPECT_FALSE(trees::Excluded("x", globs));
}

// Valid UTF-8 passes unchanged, while a control character or a byte that is not valid UTF-8
// becomes a backslash, "x" and two upper-case hex digits. The last input is split into two
// literals because "\xffa" would be read as one longer hex escape.
TEST(Names, ShownPathEscapes)
{
    EXPECT_EQ(trees::ShownPath("a b/\xc3\xbc").toStdString(), "a b/\xc3\xbc");
    EXPECT_EQ(trees::ShownPath("a\nb").toStdString(), "a\\x0Ab");
    EXPECT_EQ(trees::ShownPath("\xff"
                               "a")
                  .toStdString(),
        "\\xFFa");
}

// Invisible format characters are shown by their bytes, as controls are:
// a right-to-left override, an isolate, zero-width marks, a tag character
// beyond the BMP, the line and paragraph separators.
TEST(Names, ShownPathEscapesInvisibleFormatCharacters)
{
    // The U+0085 row expects one escape for the character's value, not one for each of its two
    // bytes as in the rows above it. The last row shows that a printable four-byte character and a
    // right-to-left letter are left alone.
    const struct
    {
        QByteArray path;
        const char *shown;
    } cases[] = {
        {"d/a\xE2\x80\xAEtxt.exe", "d/a\\xE2\\x80\\xAEtxt.exe"},
        {"\xE2\x81\xA7x\xE2\x81\xA9", "\\xE2\\x81\\xA7x\\xE2\\x81\\xA9"},
        {"a\xE2\x80\x8B"
         "b\xEF\xBB\xBF",
            "a\\xE2\\x80\\x8Bb\\xEF\\xBB\\xBF"},
        {"t\xF3\xA0\x80\x81", "t\\xF3\\xA0\\x80\\x81"},
        {"l\xE2\x80\xA8p\xE2\x80\xA9", "l\\xE2\\x80\\xA8p\\xE2\\x80\\xA9"},
        {"\xC2\x85", "\\x85"},
        {"\xF0\x9F\x9A\x80 \xD7\xA9", "\xF0\x9F\x9A\x80 \xD7\xA9"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trees::ShownPath(c.path).toStdString(), c.shown) << c.path.toHex().toStdString();
}

} // namespace

namespace {

// --include takes only the files it names, on both sides (folders are walked
// whatever their names); --size-only skips a file of the same size whatever
// its time.
TEST(Plan, IncludesAndSizeOnly)
{
    // In the first row logs is made though it does not match "*.log", and logs/b.txt gets no step.
    // In the second, keep.txt survives remove because a file outside the includes is not
    // considered on the target side either.
    const struct
    {
        const char *name;
        QStringList source, target, includes;
        bool sizeOnly, remove;
        QStringList steps;
    } cases[] = {
        {"IncludeTakesOnlyMatchingFiles",
            {"d:logs", "f:logs/a.log=1@0", "f:logs/b.txt=1@0", "f:c.log=2@0"}, {}, {"*.log"}, false,
            false,
            {"mkdir logs", "send c.log", "time c.log", "send logs/a.log", "time logs/a.log"}},
        {"IncludeKeepsOtherTargetFilesFromDelete", {"f:a.log=1@0"},
            {"f:keep.txt=1@0", "f:old.log=1@0"}, {"*.log"}, false, true,
            {"rm old.log", "send a.log", "time a.log"}},
        {"SizeOnlySkipsANewerSource", {"f:x=5@600"}, {"f:x=5@0"}, {}, true, false, {"skip x"}},
        {"SizeOnlySendsAnotherSize", {"f:x=6@0"}, {"f:x=5@600"}, {}, true, false,
            {"send x", "time x"}},
    };
    for (const auto &c : cases) {
        trees::PlanOptions options;
        options.includes = c.includes;
        // The newer option is not set here. The source that is 600 seconds ahead is skipped for
        // its equal size alone, and a differing size is sent although the target is newer.
        options.sizeOnly = c.sizeOnly;
        options.remove = c.remove;
        const trees::Plan plan = trees::MakePlan(walkOf(c.source), walkOf(c.target), options);
        QStringList got;
        for (const trees::Step &step : plan.steps)
            got << kindName(step.kind) + QLatin1Char(' ') + QString::fromUtf8(step.path);
        EXPECT_EQ(got, c.steps) << c.name;
    }
}

} // namespace
