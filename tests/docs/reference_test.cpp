// SPDX-License-Identifier: Apache-2.0
// The API reference covers every public member: each class's surface (its
// type library, meta-object and public header) against its page in
// docs/reference/, and the check itself against pages that miss something.
#include "referencecheck.h"

#include "fixtures/qtprinters.h"

#include "ferrow/core/job.h"
#include "ferrow/core/session.h"
#include "ferrow/engine.h"
#include "ferrow/properties/ferrowproperties.h"
#include "ferrow/typelib.h"
#include "lumetra/progressdisplay.h"
#include "lumetra/typelib.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

using docscheck::ClassSurface;

QString SourceText(const QString &relative)
{
    QFile file(QStringLiteral(FERROW_SOURCE_DIR "/") + relative);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

const host::ClassInfo *FindClass(const host::TypeLibraryInfo &library, const QString &name)
{
    for (const host::ClassInfo &c : library.classes)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Members without a dispatch id: the header's public ones and the
// meta-object's that the type library does not number.
QStringList Unnumbered(const QStringList &names, const host::ClassInfo *info)
{
    QStringList rest;
    for (const QString &name : names) {
        bool numbered = false;
        if (info) {
            for (const host::MemberInfo &m : info->members + info->events)
                numbered = numbered || m.name == name;
        }
        if (!numbered && !rest.contains(name))
            rest << name;
    }
    return rest;
}

struct ClassCase
{
    const char *name;
    const char *header;
    const QMetaObject *meta;
    host::TypeLibraryInfo (*library)();
    int firstMembers; // the first interface: ids past these are added members
    int firstEvents;
    bool throwsStated = false; // each entry says whether the member throws
};

// Failures name the class, not the bytes of its case.
void PrintTo(const ClassCase &c, std::ostream *os)
{
    *os << c.name;
}

ClassSurface SurfaceOf(const ClassCase &c)
{
    ClassSurface surface;
    surface.name = QString::fromLatin1(c.name);
    surface.firstMembers = c.firstMembers;
    surface.firstEvents = c.firstEvents;
    surface.throwsStated = c.throwsStated;
    const host::TypeLibraryInfo library = c.library();
    const host::ClassInfo *info = FindClass(library, surface.name);
    if (info) {
        surface.members = info->members;
        surface.events = info->events;
    }
    QStringList guarded;
    const QStringList header = docscheck::HeaderMembers(
        SourceText(QString::fromLatin1(c.header)), surface.name, &guarded);
    surface.others = Unnumbered(header + docscheck::MetaMembers(*c.meta), info);
    for (const QString &name : guarded)
        surface.allowed.insert(name);
    return surface;
}

// The page of surface (docs/reference/<pageName>.md, by default the
// surface's name) exists and names every member right.
void ExpectPageCovers(const ClassSurface &surface, QString pageName = QString())
{
    if (pageName.isEmpty())
        pageName = surface.name;
    const QString page = SourceText(QStringLiteral("docs/reference/") + pageName + ".md");
    ASSERT_FALSE(page.isEmpty()) << "docs/reference/" << qPrintable(pageName) << ".md";
    const QStringList problems = docscheck::ReferenceProblems(surface, page);
    EXPECT_TRUE(problems.isEmpty()) << "docs/reference/" << qPrintable(pageName) << ".md:\n  "
                                    << qPrintable(problems.join(QStringLiteral("\n  ")));
}

class Reference : public testing::TestWithParam<ClassCase>
{
};

TEST_P(Reference, EveryPublicMemberHasItsEntry)
{
    const ClassSurface surface = SurfaceOf(GetParam());
    // The surface was found at all: a header that no longer parses must not
    // pass as a class without members.
    ASSERT_FALSE(surface.others.isEmpty()) << GetParam().header;
    ExpectPageCovers(surface);
}

INSTANTIATE_TEST_SUITE_P(Classes, Reference,
    testing::Values(ClassCase {"engine", "ferrow/engine.h", &ferrow::engine::staticMetaObject,
                        &ferrow::FerrowTypeLibrary, 19, 5, true},
        ClassCase {"Ferrow_Properties", "ferrow/properties/ferrowproperties.h",
            &ferrow::Ferrow_Properties::staticMetaObject, &ferrow::FerrowTypeLibrary, 0, 0},
        ClassCase {"ProgressDisplay", "lumetra/progressdisplay.h",
            &lumetra::ProgressDisplay::staticMetaObject, &lumetra::LumetraTypeLibrary, 8, 0}),
    [](const testing::TestParamInfo<ClassCase> &info) { return std::string(info.param.name); });

// A QObject of the core without a type library (Session, Job): its page names
// the class itself (its construction and lifetime), every public member of
// its header and its meta-object (enums, slots and signals included), the
// other types its header declares (Result, Entry beside Job), and says of
// each member whether it throws.
struct CoreClassCase
{
    const char *page; // docs/reference/<page>.md
    const char *name;
    const char *header;
    const QMetaObject *meta;
};

void PrintTo(const CoreClassCase &c, std::ostream *os)
{
    *os << c.name;
}

ClassSurface SurfaceOf(const CoreClassCase &c)
{
    ClassSurface surface;
    surface.name = QString::fromLatin1(c.name);
    surface.throwsStated = true;
    const QString header = SourceText(QString::fromLatin1(c.header));
    QStringList names = QStringList {surface.name} + docscheck::HeaderMembers(header, surface.name)
        + docscheck::MetaMembers(*c.meta);
    const QString own = surface.name + QStringLiteral("::");
    for (const QString &name : docscheck::NamespaceMembers(header)) {
        if (name != surface.name && !name.startsWith(own))
            names << name;
    }
    names.removeDuplicates();
    surface.others = names;
    return surface;
}

class CoreReference : public testing::TestWithParam<CoreClassCase>
{
};

TEST_P(CoreReference, EveryPublicMemberHasItsEntry)
{
    const ClassSurface surface = SurfaceOf(GetParam());
    // More than the class itself was found: a header that no longer parses
    // must not pass as a class without members.
    ASSERT_GT(surface.others.size(), 1) << GetParam().header;
    ExpectPageCovers(surface, QString::fromLatin1(GetParam().page));
}

INSTANTIATE_TEST_SUITE_P(Core, CoreReference,
    testing::Values(CoreClassCase {"session", "Session", "ferrow/core/session.h",
                        &ferrow::Session::staticMetaObject},
        CoreClassCase {"job", "Job", "ferrow/core/job.h", &ferrow::Job::staticMetaObject}),
    [](const testing::TestParamInfo<CoreClassCase> &info) { return std::string(info.param.name); });

// The surfaces read from the core's headers hold what a program calls: the
// slot after the signals, the enums of the meta-object, the structs beside
// the class.
TEST(ReferenceCheck, ReadsTheCoreClasses)
{
    const ClassSurface session = SurfaceOf(CoreClassCase {
        "session", "Session", "ferrow/core/session.h", &ferrow::Session::staticMetaObject});
    for (const char *name : {"Session", "setHost", "host", "get", "put", "machineList", "raw",
             "stateChanged", "wireLine", "State", "Tls", "Names"})
        EXPECT_TRUE(session.others.contains(QLatin1String(name))) << name;
    EXPECT_FALSE(session.others.contains(QStringLiteral("Private")));
    EXPECT_FALSE(session.others.contains(QStringLiteral("d")));

    const ClassSurface job = SurfaceOf(
        CoreClassCase {"job", "Job", "ferrow/core/job.h", &ferrow::Job::staticMetaObject});
    for (const char *name : {"Job", "abort", "waitForFinished", "finished", "progress", "Operation",
             "State", "Result", "Result::ok", "Entry"})
        EXPECT_TRUE(job.others.contains(QLatin1String(name))) << name;
    // The private constructor, the macro after the namespace and the
    // export macro are no names of the page.
    for (const char *name : {"m_result", "Q_DECLARE_METATYPE", "FERROW_CORE_EXPORT"})
        EXPECT_FALSE(job.others.contains(QLatin1String(name))) << name;
}

// A slot section counts as its access says; a Q_ENUM is a member of the
// meta-object.
TEST(ReferenceCheck, ReadsSlotsAndEnums)
{
    const QString header = QStringLiteral(
        "class EXPORT Task : public QObject\n{\n    Q_OBJECT\npublic:\n    enum class Phase { A, B "
        "};"
        "\n    Q_ENUM(Phase)\n    int value() const;\nsignals:\n    void done();\nprivate:\n"
        "    void helper();\npublic slots:\n    void abort();\nprivate slots:\n"
        "    void tick();\nprotected slots:\n    void later();\n};\n");
    QStringList guarded;
    EXPECT_EQ(docscheck::HeaderMembers(header, QStringLiteral("Task"), &guarded),
        QStringList({"value", "done", "abort"}));
    EXPECT_EQ(guarded, QStringList({"later"}));
    const QStringList meta = docscheck::MetaMembers(ferrow::Job::staticMetaObject);
    EXPECT_TRUE(meta.contains(QStringLiteral("Operation"))) << qPrintable(meta.join(' '));
    EXPECT_TRUE(meta.contains(QStringLiteral("abort"))) << qPrintable(meta.join(' '));
}

// On a page that states it, an entry that leaves out whether its member
// throws is named; a signal's, an event's or an enum's need not say.
TEST(ReferenceCheck, NamesAnEntryThatDoesNotSayWhetherItThrows)
{
    ClassSurface surface;
    surface.name = QStringLiteral("Session");
    surface.others = {QStringLiteral("raw"), QStringLiteral("list"), QStringLiteral("wireLine"),
        QStringLiteral("State")};
    surface.throwsStated = true;
    const QString page = QStringLiteral(
        "# Session\n\n### raw\n*job* · `Job *raw(const QString &command)` · returns at once ·\n"
        "throws nothing\n\nSends one command.\n\n### list\n*job* · `Job *list()`\n\nIt throws "
        "nothing (too late: not in the first lines).\n\n### wireLine\n*signal* · `void "
        "wireLine()`\n\n### State\n*enum* · `Unconnected`, `Connected`\n");
    EXPECT_EQ(docscheck::ReferenceProblems(surface, page),
        QStringList({"Session.list: the first lines of the entry do not say whether it throws"}));
    surface.throwsStated = false;
    EXPECT_TRUE(docscheck::ReferenceProblems(surface, page).isEmpty());
}

// A header of free functions and types (a library without one class): every
// name it declares has an entry on its page.
struct NamespaceCase
{
    const char *page;
    const char *header;
};

void PrintTo(const NamespaceCase &c, std::ostream *os)
{
    *os << c.page;
}

class NamespaceReference : public testing::TestWithParam<NamespaceCase>
{
};

TEST_P(NamespaceReference, EveryNameHasItsEntry)
{
    ClassSurface surface;
    surface.name = QString::fromLatin1(GetParam().page);
    surface.others
        = docscheck::NamespaceMembers(SourceText(QString::fromLatin1(GetParam().header)));
    ASSERT_FALSE(surface.others.isEmpty()) << GetParam().header;
    ExpectPageCovers(surface);
}

INSTANTIATE_TEST_SUITE_P(Libraries, NamespaceReference,
    testing::Values(NamespaceCase {"listingformats", "ferrow/core/listingformats.h"},
        NamespaceCase {"trees", "trees/trees.h"}),
    [](const testing::TestParamInfo<NamespaceCase> &info) { return std::string(info.param.page); });

// The header reading finds what a host can call, by the names it calls.
TEST(ReferenceCheck, ReadsThePublicPartOfAHeader)
{
    const QString header = QStringLiteral(
        "class EXPORT Widget : public Base\n{\n    Q_OBJECT\n    Q_PROPERTY(int Size READ Size)\n"
        "public:\n    explicit Widget(QWidget *parent = nullptr);\n    ~Widget() override;\n"
        "    // a comment (with parentheses)\n    int Size() const { return m_size; }\n"
        "    void SetSize(int value);\n    Q_INVOKABLE bool Fetch(\n        QString &From, "
        "QString &To);\n    host::Label *lblName = nullptr;\nsignals:\n    void Done(qint32 "
        "&Count);\nprotected:\n    void Apply() override;\nprivate:\n    struct Row\n    {\n"
        "        int cell;\n    };\n    void Helper();\n    int m_size = 0;\n};\n");
    QStringList guarded;
    EXPECT_EQ(docscheck::HeaderMembers(header, QStringLiteral("Widget"), &guarded),
        QStringList({"Size", "Fetch", "lblName", "Done"}));
    EXPECT_EQ(guarded, QStringList({"Apply"}));
}

// A page that misses a member, states a wrong id, leaves an added member
// unmarked or keeps the entry of a member that went: each is named.
TEST(ReferenceCheck, NamesWhatIsWrong)
{
    ClassSurface surface;
    surface.name = QStringLiteral("engine");
    surface.members = host::NumberedMembers({{"Connect", "method", ""},
        {"Disconnect", "method", ""}, {"TimeOut", "property", ""}, {"RateLimit", "property", ""}});
    surface.events = host::NumberedMembers({{"WireLine", "event", ""}});
    surface.firstMembers = 2;
    surface.firstEvents = 0;
    surface.others = {QStringLiteral("sizeHint")};
    const QString page = QStringLiteral(
        "# engine\n\n### Connect\n*method, id 1* · blocks\n\ntext\n\n### Disconnect\n*method, id "
        "3*\n"
        "\n### TimeOut\n*property, id 3*\n\n### WireLine\n*event, id 1* · **Added**: none\n\n"
        "```cpp\n### NotAHeading\n```\n### Frobnicate\n*method, id 9*\n");
    EXPECT_EQ(docscheck::ReferenceProblems(surface, page),
        QStringList({"engine.Disconnect: the entry does not begin with *method, id 2*",
            "engine.Frobnicate has an entry but is no member",
            "engine.RateLimit (property, id 4) has no entry",
            "engine.TimeOut is beyond the first interface and its entry is not marked **Added** "
            "with its default",
            "engine.sizeHint has no entry"}));
}

} // namespace

namespace {

// A header of free functions and types: what the page of a library without a
// class must name.
TEST(ReferenceCheck, ReadsTheNamesOfANamespace)
{
    const QString header = QStringLiteral(
        "#pragma once\n\n#include <QString>\n\nnamespace ferrow {\nclass engine;\n}\n\n"
        "namespace trees {\n\n// A limit.\nconstexpr int MaxDepth = 64;\n\n"
        "enum class NodeKind { File, Folder };\n\nstruct Walk\n{\n    QList<int> nodes;\n"
        "    bool ok() const { return nodes.isEmpty(); }\n    bool exact = false; // to the second "
        "(MDTM)\n};\n\n"
        "FERROW_EXPORT std::optional<int> ParseLine(\n    const QByteArray &line, int now);\n\n"
        "class RemoteSource\n{\npublic:\n    virtual ~RemoteSource() = default;\n"
        "    virtual bool list(const QByteArray &path)\n        = 0;\nprivate:\n"
        "    void helper();\n};\n\nWalk WalkLocal(const QString &root);\n\n"
        "struct FERROW_CORE_EXPORT Outcome\n{\n    int code = 0;\n    bool ok() const { return "
        "!code; "
        "}\n};\n\n} // namespace trees\n\nQ_DECLARE_METATYPE(trees::Outcome)\n");
    EXPECT_EQ(docscheck::NamespaceMembers(header),
        QStringList({"MaxDepth", "NodeKind", "Walk", "Walk::ok", "ParseLine", "RemoteSource",
            "RemoteSource::list", "WalkLocal", "Outcome", "Outcome::ok"}));
}

} // namespace
