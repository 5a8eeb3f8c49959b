// SPDX-License-Identifier: Apache-2.0
// Reads the reference pages and the class headers for the reference check.
#include "referencecheck.h"

#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QRegularExpression>

namespace docscheck {

namespace {

// One entry of a page: the names of its heading and the text under it.
struct Entry
{
    // Empty for a heading that belongs to no member; such an entry adds nothing to the lookup in
    // ReferenceProblems.
    QStringList names;
    QString body;
};

// Splits a page at its headings. "### A, B" gives one entry with two names and a shared body; text
// before the first heading belongs to no entry and is dropped.
QList<Entry> Entries(const QString &Markdown)
{
    QList<Entry> entries;
    bool inCode = false;
    for (const QString &line : Markdown.split(QLatin1Char('\n'))) {
        // Inside a fence a line starting with "#" is code, such as a preprocessor line, and must
        // not end the entry. The fence lines themselves stay in the body.
        if (line.startsWith(QLatin1String("```")))
            inCode = !inCode;
        if (!inCode && line.startsWith(QLatin1String("### "))) {
            Entry entry;
            for (const QString &name : line.mid(4).split(QLatin1Char(',')))
                entry.names << name.trimmed();
            entries << entry;
        } else if (!inCode && line.startsWith(QLatin1String("#"))) {
            entries << Entry(); // a section of its own, no member's
        } else if (!entries.isEmpty()) {
            entries.last().body += line + QLatin1Char('\n');
        }
    }
    return entries;
}

// A line of code without its trailing comment, trimmed; a comment's words
// (a parenthesis among them) are no declaration.
QString WithoutComment(const QString &line)
{
    const int comment = line.indexOf(QLatin1String("//"));
    return (comment < 0 ? line : line.left(comment)).trimmed();
}

} // namespace

QStringList HeaderMembers(
    const QString &headerText, const QString &className, QStringList *Protected)
{
    // The class body, from its head to the first line that closes it.
    const QRegularExpression head(
        QStringLiteral("^[ \\t]*(class|struct) (?:\\w+ )?%1\\b[^;\\n]*$").arg(className),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch start = head.match(headerText);
    if (!start.hasMatch())
        return {};
    // A struct's members are public unless it says otherwise; only its
    // functions count (its fields are described in its entry).
    const bool isStruct = start.captured(1) == QLatin1String("struct");
    const int open = headerText.indexOf(QLatin1Char('{'), start.capturedEnd()) + 1;
    const QString indent = start.captured(0).section(start.captured(1), 0, 0);
    const int end = headerText.indexOf(QLatin1Char('\n') + indent + QLatin1String("};"), open);
    const QString body = headerText.mid(open, end - open);

    // A function's name before its "(", or a field's before "=" or ";".
    const QRegularExpression function(QStringLiteral("(~?\\w+)\\s*\\("));
    const QRegularExpression field(QStringLiteral("^[\\w:<>]+\\s*[*&]?\\s*(\\w+)\\s*(=[^;]*)?;$"));
    enum class Access {
        Private,
        Public,
        Protected
    } access
        = isStruct ? Access::Public : Access::Private;
    QStringList found;
    QStringList guarded;
    int depth = 0; // inside an inline body or a nested type
    for (QString line : body.split(QLatin1Char('\n'))) {
        line = WithoutComment(line);
        if (line.startsWith(QLatin1String("//")) || line.isEmpty())
            continue;
        if (depth == 0) {
            // "public slots:" is as public as "public:"; a slot section is
            // where a QObject's abort() or cancel() usually sits.
            if (line == QLatin1String("public:") || line == QLatin1String("signals:")
                || line == QLatin1String("public slots:") || line == QLatin1String("Q_SIGNALS:")
                || line == QLatin1String("public Q_SLOTS:")) {
                access = Access::Public;
                continue;
            }
            if (line == QLatin1String("protected:") || line == QLatin1String("protected slots:")
                || line == QLatin1String("protected Q_SLOTS:")) {
                access = Access::Protected;
                continue;
            }
            if (line == QLatin1String("private:") || line == QLatin1String("private slots:")
                || line == QLatin1String("private Q_SLOTS:")) {
                access = Access::Private;
                continue;
            }
        }
        QString code = line;
        code.remove(QRegularExpression(QStringLiteral("^Q_INVOKABLE\\s+")));
        const bool counted = depth == 0 && access != Access::Private
            && !code.startsWith(QLatin1String("Q_")) && !code.startsWith(QLatin1String("friend"))
            && !code.startsWith(QLatin1String("struct")) && !code.startsWith(QLatin1String("enum"));
        depth += line.count(QLatin1Char('{')) - line.count(QLatin1Char('}'));
        if (!counted)
            continue;
        QString name;
        const QRegularExpressionMatch f = function.match(code);
        if (f.hasMatch() && !code.startsWith(QLatin1Char('{')))
            name = f.captured(1);
        else if (const QRegularExpressionMatch v = field.match(code); v.hasMatch() && !isStruct)
            name = v.captured(1);
        if (name.isEmpty() || name == className || name.startsWith(QLatin1Char('~')))
            continue;
        (access == Access::Public ? found : guarded) << name;
    }
    QStringList members;
    for (const QString &name : std::as_const(found)) {
        const bool setter = name.startsWith(QLatin1String("Set")) && found.contains(name.mid(3));
        if (!setter && !members.contains(name))
            members << name;
    }
    if (Protected)
        *Protected = guarded;
    return members;
}

QStringList NamespaceMembers(const QString &headerText)
{
    // Lines at the level of the namespaces: braces of namespaces do not count.
    // An exported type names its export macro first: "struct FERROW_CORE_EXPORT Result".
    const QRegularExpression type(
        QStringLiteral("^(?:class|struct|enum class|enum) (?:\\w+_EXPORT )?(\\w+)\\b"));
    const QRegularExpression constant(QStringLiteral("^(?:inline )?constexpr [^=]*\\b(\\w+)\\s*="));
    const QRegularExpression function(QStringLiteral("(\\w+)\\s*\\("));
    QStringList names;
    int depth = 0;
    bool continued = false; // the line before ended inside a declaration
    for (QString line : headerText.split(QLatin1Char('\n'))) {
        line = WithoutComment(line);
        if (line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char('#'))
            || line.isEmpty())
            continue;
        // Qt's macros at namespace level (Q_DECLARE_METATYPE) declare no name of the
        // library's own.
        if (depth == 0 && !continued && line.startsWith(QLatin1String("Q_")))
            continue;
        // Namespaces open and close around the declarations: not a level.
        if (line.startsWith(QLatin1String("namespace ")) || line.startsWith(QLatin1String("} //"))
            || (depth == 0 && line == QLatin1String("}")))
            continue;
        const bool top = depth == 0 && !continued;
        depth += line.count(QLatin1Char('{')) - line.count(QLatin1Char('}'));
        continued = depth == 0 && !line.endsWith(QLatin1Char(';'))
            && !line.endsWith(QLatin1Char('}')) && !line.endsWith(QLatin1Char('{'));
        if (!top)
            continue;
        QString code = line;
        code.remove(QRegularExpression(QStringLiteral("^\\w+_EXPORT\\s+")));
        if (const QRegularExpressionMatch t = type.match(code); t.hasMatch()) {
            if (code.endsWith(QLatin1Char(';')) && !code.contains(QLatin1Char('{')))
                continue; // declared only
            names << t.captured(1);
            QStringList guarded;
            for (const QString &member : HeaderMembers(headerText, t.captured(1), &guarded))
                names << t.captured(1) + QStringLiteral("::") + member;
        } else if (const QRegularExpressionMatch c = constant.match(code); c.hasMatch()) {
            names << c.captured(1);
        } else if (const QRegularExpressionMatch f = function.match(code); f.hasMatch()) {
            names << f.captured(1);
        }
    }
    names.removeDuplicates();
    return names;
}

QStringList MetaMembers(const QMetaObject &meta)
{
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        names << QString::fromLatin1(meta.method(i).name());
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        names << QString::fromLatin1(meta.property(i).name());
    // A Q_ENUM is a type hosts and queued connections see by name.
    for (int i = meta.enumeratorOffset(); i < meta.enumeratorCount(); ++i)
        names << QString::fromLatin1(meta.enumerator(i).name());
    names.removeDuplicates();
    return names;
}

QStringList ReferenceProblems(const ClassSurface &Surface, const QString &Markdown)
{
    QStringList problems;
    QHash<QString, QString> bodies;
    for (const Entry &entry : Entries(Markdown)) {
        for (const QString &name : entry.names) {
            if (bodies.contains(name))
                problems << Surface.name + QLatin1Char('.') + name
                        + QStringLiteral(" has two entries");
            bodies.insert(name, entry.body);
        }
    }

    QSet<QString> known = Surface.allowed;
    // The first line of an entry of the type library: "*method, id 5* ...".
    const QRegularExpression idLine(QStringLiteral("^\\s*\\*(\\w+), id (\\d+)\\*"));
    auto checkNumbered = [&](const QList<host::MemberInfo> &list, int first) {
        for (const host::MemberInfo &m : list) {
            known.insert(m.name);
            const QString who = Surface.name + QLatin1Char('.') + m.name;
            if (!bodies.contains(m.name)) {
                problems << who + QStringLiteral(" (") + m.kind + QStringLiteral(", id ")
                        + QString::number(m.dispId) + QStringLiteral(") has no entry");
                continue;
            }
            const QString body = bodies.value(m.name);
            const QRegularExpressionMatch line = idLine.match(body);
            if (!line.hasMatch() || line.captured(1) != m.kind
                || line.captured(2).toInt() != m.dispId)
                problems << who + QStringLiteral(": the entry does not begin with *") + m.kind
                        + QStringLiteral(", id ") + QString::number(m.dispId) + QLatin1Char('*');
            if (m.dispId > first && !body.contains(QLatin1String("**Added**")))
                problems << who
                        + QStringLiteral(" is beyond the first interface and its entry "
                                         "is not marked **Added** with its default");
        }
    };
    checkNumbered(Surface.members, Surface.firstMembers);
    checkNumbered(Surface.events, Surface.firstEvents);
    for (const QString &name : Surface.others) {
        known.insert(name);
        if (!bodies.contains(name))
            problems << Surface.name + QLatin1Char('.') + name + QStringLiteral(" has no entry");
    }
    if (Surface.throwsStated) {
        // The first paragraph of every entry but a signal's, an event's or an
        // enum's says whether the member throws: "throws nothing" at least.
        for (auto it = bodies.cbegin(); it != bodies.cend(); ++it) {
            const QString first = it.value().trimmed().section(QStringLiteral("\n\n"), 0, 0);
            if (first.startsWith(QLatin1String("*event"))
                || first.startsWith(QLatin1String("*signal"))
                || first.startsWith(QLatin1String("*enum")))
                continue;
            if (!first.contains(QRegularExpression(QStringLiteral("\\bthrows?\\b"))))
                problems << Surface.name + QLatin1Char('.') + it.key()
                        + QStringLiteral(": the first lines of the entry do not say whether it "
                                         "throws");
        }
    }
    for (auto it = bodies.cbegin(); it != bodies.cend(); ++it) {
        if (!known.contains(it.key()))
            problems << Surface.name + QLatin1Char('.') + it.key()
                    + QStringLiteral(" has an entry but is no member");
    }
    problems.sort();
    return problems;
}

} // namespace docscheck
