// SPDX-License-Identifier: Apache-2.0
// The man page and the shell completions, from the option and command tables.
#include "optiondocs.h"

#include "exitcodes.h"
#include "options.h"

#include <QRegularExpression>
#include <QStringList>

namespace cli {

namespace {

// Text as man(7) shows it literally: backslashes and hyphens escaped, a
// line that would start with a control character guarded.
QString roff(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\e");
        else if (c == QLatin1Char('-'))
            out += QStringLiteral("\\-");
        else
            out += c;
    }
    // The guards go in after the escaping, or their own backslash would be escaped too: ".nf"
    // becomes "\&.nf", and not "\e&.nf".
    QStringList lines = out.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\'')))
            line.prepend(QStringLiteral("\\&"));
    }
    return lines.join(QLatin1Char('\n'));
}

// An option's help on one line.
QString oneLine(const char *help)
{
    return QString::fromUtf8(help).replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QString longForm(const OptionRow &row)
{
    return QStringLiteral("--") + QLatin1String(row.name);
}

// For rows with a letter only; callers check row.letter first.
QString shortForm(const OptionRow &row)
{
    return QStringLiteral("-%1").arg(QLatin1Char(row.letter));
}

// The sub-command words, in the table's order, once each.
QStringList verbs()
{
    QStringList out;
    for (const CommandRow &c : CommandTable()) {
        // The first word of a synopsis is the command, so several rows for one command give a
        // single verb.
        const QString verb = QString::fromUtf8(c.synopsis).section(QLatin1Char(' '), 0, 0);
        if (!out.contains(verb))
            out << verb;
    }
    return out;
}

// Options whose value is a local path, completed as file names.
bool takesPath(const OptionRow &row)
{
    // An option without a value has a null pointer here; the empty string stands in and equals
    // none of the names below.
    const QLatin1String value(row.value ? row.value : "");
    return value == QLatin1String("FILE") || value == QLatin1String("LOCAL")
        || value == QLatin1String("DIR");
}

} // namespace

// Builds the page section by section from the same tables the completions use, so a new row shows
// up in all of them. Text from the tables passes through roff(), while the markup around it is
// added afterwards, since roff() would turn its backslashes into visible ones.
QString ManPage()
{
    QString page;
    page += QStringLiteral(".TH FERROW 1 \"\" \"ferrow\" \"User Commands\"\n");
    page += QStringLiteral(".SH NAME\nferrow \\- an FTP and FTPS client for files, trees and "
                           "scripts\n");
    page += QStringLiteral(".SH SYNOPSIS\n.B ferrow\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR "
                           "\\fIARGUMENTS\\fR\n");
    page += QStringLiteral(".SH COMMANDS\n");
    for (const CommandRow &c : CommandTable()) {
        // After .TP the first line is the hanging tag and what follows is its indented body, so
        // the line end between synopsis and help matters.
        page += QStringLiteral(".TP\n.B ") + roff(QString::fromUtf8(c.synopsis)) + QLatin1Char('\n')
            + roff(QString::fromUtf8(c.help)) + QLatin1Char('\n');
    }
    page += QStringLiteral(".SH DESCRIPTION\n");
    for (const QString &paragraph : HelpProse().split(QStringLiteral("\n\n"))) {
        if (paragraph.trimmed().isEmpty())
            continue;
        page += QStringLiteral(".PP\n") + roff(paragraph.trimmed()) + QLatin1Char('\n');
    }
    page += QStringLiteral(".SH OPTIONS\n");
    for (const OptionRow &row : OptionTable()) {
        page += QStringLiteral(".TP\n");
        QString forms;
        // A row with letter o, name output and value FILE gives "\fB\-o\fR, \fB\-\-output\fR
        // \fIFILE\fR".
        if (row.letter)
            forms += QStringLiteral("\\fB") + roff(shortForm(row)) + QStringLiteral("\\fR, ");
        forms += QStringLiteral("\\fB") + roff(longForm(row)) + QStringLiteral("\\fR");
        if (row.value)
            forms += QStringLiteral(" \\fI") + roff(QLatin1String(row.value))
                + QStringLiteral("\\fR");
        page += forms + QLatin1Char('\n') + roff(oneLine(row.help)) + QLatin1Char('\n');
    }
    // Section 1 onwards leaves out the first line of the help, as .SH supplies the heading. .nf
    // keeps the line breaks of the rest; the text must end with a line end, because .fi works only
    // at the start of a line.
    page += QStringLiteral(".SH EXIT STATUS\n.nf\n")
        + roff(ExitStatusHelp().section(QLatin1Char('\n'), 1)) + QStringLiteral(".fi\n");
    page += QStringLiteral(".SH ENVIRONMENT\n.TP\n.B FERROW_PASSWORD\nthe password of the "
                           "login, instead of ~/.netrc or a prompt\n");
    page += QStringLiteral(".SH FILES\n.TP\n.I ~/.netrc\nlogins and passwords by host; read only "
                           "when no other user may read it\n");
    return page;
}

QString BashCompletion()
{
    // Every spelling goes into words, those that take a value also into valued, and those whose
    // value is a path also into paths.
    QStringList words, valued, paths;
    for (const OptionRow &row : OptionTable()) {
        words << longForm(row);
        if (row.letter)
            words << shortForm(row);
        if (row.value) {
            valued << longForm(row);
            if (row.letter)
                valued << shortForm(row);
        }
        if (takesPath(row)) {
            paths << longForm(row);
            if (row.letter)
                paths << shortForm(row);
        }
    }
    QString s;
    s += QStringLiteral("# bash completion for ferrow, made from its option table\n");
    s += QStringLiteral("_ferrow()\n{\n");
    s += QStringLiteral(
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n");
    s += QStringLiteral("    case $prev in\n");
    // The path options must come before the valued ones, which include them, because bash runs the
    // first branch that matches. An empty list would leave a branch without a pattern, a syntax
    // error in the script.
    if (!paths.isEmpty())
        s += QStringLiteral("        %1) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n")
                 .arg(paths.join(QLatin1Char('|')));
    // For other values nothing is offered, rather than a command or file name that would not fit.
    s += QStringLiteral("        %1) COMPREPLY=(); return ;;\n").arg(valued.join(QLatin1Char('|')));
    s += QStringLiteral("    esac\n");
    s += QStringLiteral("    if [[ $cur == -* ]]; then\n");
    s += QStringLiteral("        COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))\n")
             .arg(words.join(QLatin1Char(' ')));
    s += QStringLiteral("        return\n    fi\n");
    // The command is the first word that is neither an option nor a value.
    s += QStringLiteral("    local i verb= skip=\n");
    s += QStringLiteral("    for ((i = 1; i < COMP_CWORD; i++)); do\n");
    s += QStringLiteral("        if [[ -n $skip ]]; then skip=; continue; fi\n");
    s += QStringLiteral("        case ${COMP_WORDS[i]} in\n");
    // In "ferrow -o out ls" the -o sets skip, "out" is passed over and ls becomes the verb. This
    // branch must precede "-*", which would match the same options without skipping their value.
    s += QStringLiteral("            %1) skip=1 ;;\n").arg(valued.join(QLatin1Char('|')));
    s += QStringLiteral("            -*) ;;\n");
    s += QStringLiteral("            *) verb=${COMP_WORDS[i]}; break ;;\n");
    s += QStringLiteral("        esac\n    done\n");
    // Until a command has been typed the verbs are offered, and after it file names.
    s += QStringLiteral("    if [[ -z $verb ]]; then\n");
    s += QStringLiteral("        COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))\n")
             .arg(verbs().join(QLatin1Char(' ')));
    s += QStringLiteral("    else\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n    fi\n");
    s += QStringLiteral("}\ncomplete -F _ferrow ferrow\n");
    return s;
}

// Writes one _arguments call in which each option is a spec on its own continued line. The action
// tells zsh what to complete after the option, and the specs at the end cover the command and its
// arguments.
QString ZshCompletion()
{
    // Inside a single-quoted _arguments option: no quote, and no bracket that
    // would end the description.
    auto described = [](const char *help) {
        QString text = oneLine(help);
        // A quote cannot be escaped inside single quotes, so the string is closed, a quoted '
        // added and the string reopened: "don't" becomes "don'\''t".
        text.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        text.replace(QLatin1Char('['), QStringLiteral("\\["));
        text.replace(QLatin1Char(']'), QStringLiteral("\\]"));
        return text;
    };
    QString s = QStringLiteral("#compdef ferrow\n# zsh completion for ferrow, made from its option "
                               "table\n_arguments -s -S \\\n");
    for (const OptionRow &row : OptionTable()) {
        // No value gives no action; FILE gives ":file:_files"; another value such as N gives ":n:
        // ", whose blank action shows the label but completes nothing.
        const QString action = !row.value ? QString()
            : takesPath(row)
            ? QStringLiteral(":%1:_files").arg(QString::fromLatin1(row.value).toLower())
            : QStringLiteral(":%1: ").arg(QString::fromLatin1(row.value).toLower());
        const QString suffix = row.value ? QStringLiteral("=") : QString();
        if (row.letter) {
            // Letter o, name output and value FILE give '(-o
            // --output)'{-o+,--output=}'[help]:file:_files'. The list in parentheses stops zsh
            // from offering either form once one is used, and the unquoted braces expand into a
            // spec for each. All the texts go into one arg() call, so a "%1" within a help text is
            // not replaced.
            s += QStringLiteral("  '(%1 %2)'{%1%3,%2%4}'[%5]%6' \\\n")
                     .arg(shortForm(row), longForm(row),
                         row.value ? QStringLiteral("+") : QString(), suffix, described(row.help),
                         action);
        } else {
            s += QStringLiteral("  '%1%2[%3]%4' \\\n")
                     .arg(longForm(row), suffix, described(row.help), action);
        }
    }
    s += QStringLiteral("  '1:command:(%1)' \\\n").arg(verbs().join(QLatin1Char(' ')));
    // The last spec takes the remaining words as files and has no trailing backslash, which ends
    // the command.
    s += QStringLiteral("  '*:: :_files'\n");
    return s;
}

} // namespace cli
