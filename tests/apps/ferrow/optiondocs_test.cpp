// SPDX-License-Identifier: Apache-2.0
// The man page and the completions come from the option table: each names
// every option, the man page formats without a warning, and bash completes
// options, commands and the values that are files.
#include "optiondocs.h"
#include "options.h"

#include "fixtures/qtprinters.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using namespace cli;

QString written(const QTemporaryDir &dir, const QString &name, const QString &text)
{
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    return f.fileName();
}

TEST(OptionDocs, EveryOptionIsInTheManPageAndTheCompletions)
{
    const QString man = ManPage(), bash = BashCompletion(), zsh = ZshCompletion();
    for (const OptionRow &row : OptionTable()) {
        const QString name = QLatin1String(row.name);
        EXPECT_TRUE(man.contains(QStringLiteral("\\fB\\-\\-")
            + QString(name).replace(QLatin1Char('-'), QStringLiteral("\\-"))))
            << row.name;
        EXPECT_TRUE(bash.contains(QStringLiteral("--") + name)) << row.name;
        EXPECT_TRUE(zsh.contains(QStringLiteral("--") + name)) << row.name;
    }
    for (const char *verb : {"get", "put", "ls", "size", "rm", "mv", "raw", "mkdir", "rmdir"}) {
        EXPECT_TRUE(bash.contains(QLatin1String(verb))) << verb;
        EXPECT_TRUE(man.contains(QStringLiteral(".B ") + QLatin1String(verb))) << verb;
    }
}

TEST(OptionDocs, TheManPageFormatsWithoutWarnings)
{
    const QString groff = QStandardPaths::findExecutable(QStringLiteral("groff"));
    if (groff.isEmpty())
        GTEST_SKIP() << "groff is not installed";
    QTemporaryDir dir;
    const QString page = written(dir, QStringLiteral("ferrow.1"), ManPage());
    QProcess p;
    p.start(groff, {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z"), page});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardError(), QByteArray());
}

// What bash offers for the words typed so far (the last one being completed).
QStringList completed(const QString &script, const QStringList &words, const QString &cwd)
{
    QString line = QStringLiteral("source '%1'; COMP_WORDS=(").arg(script);
    for (const QString &w : words)
        line += QLatin1Char('\'') + w + QStringLiteral("' ");
    line += QStringLiteral("); COMP_CWORD=%1; _ferrow; printf '%s\\n' \"${COMPREPLY[@]}\"")
                .arg(words.size() - 1);
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-c"), line});
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.readAllStandardError(), QByteArray());
    QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    out.removeAll(QString());
    out.sort();
    return out;
}

TEST(OptionDocs, BashCompletesOptionsCommandsAndFiles)
{
    QTemporaryDir dir;
    const QString script = written(dir, QStringLiteral("ferrow.bash"), BashCompletion());
    written(dir, QStringLiteral("notes.txt"), QStringLiteral("x"));
    const struct
    {
        QStringList words;
        QStringList offered;
    } cases[] = {
        {{"ferrow", "--para"}, {"--parallel"}},
        {{"ferrow", "--par"}, {"--parallel", "--parents"}},
        {{"ferrow", "--verb"}, {"--verbose"}},
        {{"ferrow", "--ver"}, {"--verbose", "--verify", "--version"}},
        {{"ferrow", "g"}, {"get"}},
        {{"ferrow", "-j", "4", "--retry", "2", "m"}, {"mkdir", "mv"}},
        {{"ferrow", "get", "ftp://h/f", "-o", "no"}, {"notes.txt"}},
        {{"ferrow", "--timeout", ""}, {}},
        {{"ferrow", "put", "no"}, {"notes.txt"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(completed(script, c.words, dir.path()), c.offered)
            << c.words.join(QLatin1Char(' ')).toStdString();
}

} // namespace
