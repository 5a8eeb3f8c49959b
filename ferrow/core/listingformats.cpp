// SPDX-License-Identifier: Apache-2.0
// The machine listing's facts, the long LIST lines of Unix and DOS/IIS
// servers, and the time text of MDTM and MFMT, read into RemoteEntry values.
#include "ferrow/core/listingformats.h"

#include <QDate>
#include <QTime>
#include <array>

namespace ferrow {

namespace {

// The largest size taken as told, as for SIZE replies: a larger count says
// nothing a transfer could check its bytes against.
constexpr qint64 LargestUsableSize = qint64(1) << 53;

// A year-less Unix date lies at most this far after the moment it is read:
// room for a server whose clock runs ahead, or in a zone east of ours.
constexpr qint64 FutureSlackSeconds = qint64(7) * 24 * 3600;

bool IsDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Digits as a byte count: -1 for no digits, anything else, or a count
// beyond LargestUsableSize.
qint64 SizeFromDigits(const QByteArray &text)
{
    if (!IsDigits(text))
        return -1;
    qint64 size = 0;
    for (const char c : text) {
        size = size * 10 + (c - '0');
        if (size > LargestUsableSize)
            return -1;
    }
    return size;
}

int NumberOf(const QByteArray &digits)
{
    int value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// The line without its line end; nullopt when a NUL, CR or LF stays inside,
// which no name may hold.
std::optional<QByteArray> LineBody(const QByteArray &line)
{
    qsizetype end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    QByteArray body = line.left(end);
    if (body.contains('\0') || body.contains('\r') || body.contains('\n'))
        return std::nullopt;
    return body;
}

bool IsDotName(const QByteArray &name)
{
    return name == "." || name == "..";
}

// ---- the machine listing ----

// One "fact=value" of an entry into the entry; false for a cdir or pdir
// entry, which names no entry of the folder.
bool TakeFact(const QByteArray &fact, RemoteEntry &entry)
{
    const qsizetype equals = fact.indexOf('=');
    const QByteArray name = fact.left(equals).toLower();
    const QByteArray value = fact.mid(equals + 1);
    if (name == "type") {
        const QByteArray type = value.toLower();
        if (type == "cdir" || type == "pdir")
            return false;
        if (type == "file")
            entry.kind = EntryKind::File;
        else if (type == "dir")
            entry.kind = EntryKind::Folder;
        else if (type.startsWith("os.unix=slink") || type.startsWith("os.unix=symlink"))
            entry.kind = EntryKind::Link;
        else
            entry.kind = EntryKind::Other;
    } else if (name == "size") {
        entry.size = SizeFromDigits(value);
    } else if (name == "modify") {
        entry.modified = ParseMachineTime(value);
        entry.exactTime = entry.modified.isValid();
    } else if (name == "unique") {
        entry.unique = value;
    } else if (name == "perm") {
        entry.perm = value;
    }
    return true;
}

// ---- Unix long listings ----

struct Token
{
    qsizetype start = 0;
    qsizetype end = 0;
};

// The blank-separated words of a line, with where each ends, so that the
// name can be taken as the bytes after its separating blank.
QList<Token> Tokens(const QByteArray &line)
{
    QList<Token> tokens;
    qsizetype p = 0;
    const qsizetype n = line.size();
    while (p < n) {
        while (p < n && line[p] == ' ')
            ++p;
        if (p >= n)
            break;
        Token token;
        token.start = p;
        while (p < n && line[p] != ' ')
            ++p;
        token.end = p;
        tokens.append(token);
    }
    return tokens;
}

int MonthNumber(const QByteArray &word)
{
    static const std::array<const char *, 12> Months
        = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    const QByteArray lower = word.toLower();
    for (int i = 0; i < 12; ++i) {
        if (lower == Months[size_t(i)])
            return i + 1;
    }
    return 0;
}

// "hh:mm" into a time; invalid when it is not one.
QTime ClockTime(const QByteArray &word)
{
    if (word.size() < 4 || word.size() > 5 || word[word.size() - 3] != ':')
        return {};
    const QByteArray hours = word.left(word.size() - 3);
    const QByteArray minutes = word.right(2);
    if (!IsDigits(hours) || !IsDigits(minutes))
        return {};
    return QTime(NumberOf(hours), NumberOf(minutes));
}

bool IsYear(const QByteArray &word)
{
    return word.size() == 4 && IsDigits(word) && NumberOf(word) >= 1900 && NumberOf(word) <= 2200;
}

// The date of "Mon dd hh:mm": the most recent one that is not more than
// FutureSlackSeconds after nowUtc (a 29 February may lie years back).
QDateTime YearlessDate(int month, int day, QTime time, const QDateTime &nowUtc)
{
    const QDateTime now = nowUtc.isValid() ? nowUtc.toUTC() : QDateTime::currentDateTimeUtc();
    const QDateTime latest = now.addSecs(FutureSlackSeconds);
    for (int year = latest.date().year(); year >= latest.date().year() - 8; --year) {
        const QDate date(year, month, day);
        if (!date.isValid())
            continue;
        const QDateTime candidate(date, time, Qt::UTC);
        if (candidate <= latest)
            return candidate;
    }
    return {};
}

bool IsModeWord(const QByteArray &word)
{
    static const QByteArray Kinds = "-dlcbpsD";
    static const QByteArray Bits = "-rwxsStTlL";
    if (word.size() < 10 || !Kinds.contains(word[0]))
        return false;
    for (qsizetype i = 1; i < 10; ++i) {
        if (!Bits.contains(word[i]))
            return false;
    }
    // ACL, extended attribute or SELinux marks may follow.
    for (qsizetype i = 10; i < word.size(); ++i) {
        if (word[i] != '+' && word[i] != '@' && word[i] != '.')
            return false;
    }
    return true;
}

EntryKind KindOfMode(char c)
{
    switch (c) {
    case '-':
        return EntryKind::File;
    case 'd':
        return EntryKind::Folder;
    case 'l':
        return EntryKind::Link;
    default:
        return EntryKind::Other;
    }
}

// "mode links owner [group] size Mon dd hh:mm|yyyy name": the date is a
// month word after a size, followed by a day and a time or year; the name is
// every byte after the one blank that follows the date.
std::optional<RemoteEntry> ParseUnixLine(const QByteArray &line, const QDateTime &nowUtc)
{
    const QList<Token> tokens = Tokens(line);
    if (tokens.size() < 6)
        return std::nullopt;
    auto word
        = [&](qsizetype i) { return line.mid(tokens[i].start, tokens[i].end - tokens[i].start); };
    const QByteArray mode = word(0);
    if (!IsModeWord(mode))
        return std::nullopt;
    const EntryKind kind = KindOfMode(mode[0]);
    const bool device = mode[0] == 'c' || mode[0] == 'b';
    // Where the month usually stands first (after owner and group, then
    // without a group), then further on, and only last right after the links.
    QList<qsizetype> places {4, 3};
    for (qsizetype m = 5; m + 2 < tokens.size(); ++m)
        places.append(m);
    places.append(2);
    for (const qsizetype m : places) {
        if (m + 2 >= tokens.size())
            continue;
        const int month = MonthNumber(word(m));
        const QByteArray dayWord = word(m + 1);
        if (month == 0 || !IsDigits(dayWord) || dayWord.size() > 2)
            continue;
        const QByteArray sizeWord = word(m - 1);
        if (!device && !IsDigits(sizeWord))
            continue;
        const QByteArray third = word(m + 2);
        const int day = NumberOf(dayWord);
        QDateTime modified;
        if (IsYear(third)) {
            modified = QDateTime(QDate(NumberOf(third), month, day), QTime(0, 0), Qt::UTC);
        } else {
            const QTime time = ClockTime(third);
            if (!time.isValid())
                continue;
            modified = YearlessDate(month, day, time, nowUtc);
        }
        if (!modified.isValid())
            continue;
        const qsizetype nameStart = tokens[m + 2].end + 1;
        if (nameStart >= line.size())
            return std::nullopt;
        RemoteEntry entry;
        entry.kind = kind;
        entry.size = device ? -1 : SizeFromDigits(sizeWord);
        entry.modified = modified;
        entry.name = line.mid(nameStart);
        if (kind == EntryKind::Link) {
            const qsizetype arrow = entry.name.indexOf(" -> ");
            if (arrow > 0) {
                entry.linkTarget = entry.name.mid(arrow + 4);
                entry.name.truncate(arrow);
            }
        }
        return entry;
    }
    return std::nullopt;
}

// ---- DOS and IIS listings ----

// "MM-DD-YY[YY]  hh:mm[AM|PM]  <DIR>|size  name"; two-digit years from 70
// are of the 1900s.
std::optional<RemoteEntry> ParseDosLine(const QByteArray &line)
{
    const QList<Token> tokens = Tokens(line);
    if (tokens.size() < 4)
        return std::nullopt;
    auto word
        = [&](qsizetype i) { return line.mid(tokens[i].start, tokens[i].end - tokens[i].start); };
    const QList<QByteArray> dateParts = word(0).split('-');
    if (dateParts.size() != 3)
        return std::nullopt;
    for (const QByteArray &part : dateParts) {
        if (!IsDigits(part))
            return std::nullopt;
    }
    const QByteArray &yearWord = dateParts[2];
    if (dateParts[0].size() != 2 || dateParts[1].size() != 2
        || (yearWord.size() != 2 && yearWord.size() != 4))
        return std::nullopt;
    if (yearWord.size() == 4 && !IsYear(yearWord))
        return std::nullopt;
    int year = NumberOf(yearWord);
    if (yearWord.size() == 2)
        year += year >= 70 ? 1900 : 2000;
    const QDate date(year, NumberOf(dateParts[0]), NumberOf(dateParts[1]));

    QByteArray clock = word(1).toUpper();
    int addHours = -1; // -1: a 24-hour clock
    if (clock.endsWith("AM") || clock.endsWith("PM")) {
        addHours = clock.endsWith("PM") ? 12 : 0;
        clock.chop(2);
    }
    QTime time = ClockTime(clock);
    if (addHours >= 0) {
        if (!time.isValid() || time.hour() < 1 || time.hour() > 12)
            return std::nullopt;
        time = QTime(time.hour() % 12 + addHours, time.minute());
    }
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    RemoteEntry entry;
    const QByteArray third = word(2);
    if (third.toUpper() == "<DIR>") {
        entry.kind = EntryKind::Folder;
    } else if (IsDigits(third)) {
        entry.kind = EntryKind::File;
        entry.size = SizeFromDigits(third);
    } else {
        return std::nullopt;
    }
    entry.modified = QDateTime(date, time, Qt::UTC);
    // The name's column: the server aligns it, so blanks before it are padding.
    entry.name = line.mid(tokens[3].start);
    return entry;
}

} // namespace

std::optional<RemoteEntry> ParseMachineEntry(const QByteArray &line)
{
    std::optional<QByteArray> body = LineBody(line);
    if (!body)
        return std::nullopt;
    // An MLST reply's entry line begins with one blank.
    if (body->startsWith(' '))
        body->remove(0, 1);
    const qsizetype blank = body->indexOf(' ');
    if (blank <= 0 || (*body)[blank - 1] != ';')
        return std::nullopt;
    RemoteEntry entry;
    entry.name = body->mid(blank + 1);
    if (entry.name.isEmpty() || IsDotName(entry.name))
        return std::nullopt;
    const QList<QByteArray> facts = body->left(blank - 1).split(';');
    for (const QByteArray &fact : facts) {
        if (fact.indexOf('=') <= 0)
            return std::nullopt;
        if (!TakeFact(fact, entry))
            return std::nullopt;
    }
    return entry;
}

std::optional<RemoteEntry> ParseListLine(const QByteArray &line, const QDateTime &nowUtc)
{
    const std::optional<QByteArray> body = LineBody(line);
    if (!body || body->isEmpty())
        return std::nullopt;
    std::optional<RemoteEntry> entry = (*body)[0] >= '0' && (*body)[0] <= '9'
        ? ParseDosLine(*body)
        : ParseUnixLine(*body, nowUtc);
    if (!entry || entry->name.isEmpty() || IsDotName(entry->name))
        return std::nullopt;
    return entry;
}

bool IsPlainName(const QByteArray &name)
{
    return !name.isEmpty() && !IsDotName(name) && !name.contains('/') && !name.contains('\0')
        && !name.contains('\r') && !name.contains('\n');
}

namespace {

// A line that names no entry of its folder by design (body: without its line end).
bool NamesNoEntry(const QByteArray &body, bool machine, const QDateTime &nowUtc)
{
    if (body.trimmed().isEmpty())
        return true;
    if (machine) {
        const QByteArray line = body.startsWith(' ') ? body.mid(1) : body;
        const qsizetype blank = line.indexOf(' ');
        if (blank <= 0 || line[blank - 1] != ';')
            return false;
        if (IsDotName(line.mid(blank + 1)))
            return true;
        for (const QByteArray &fact : line.left(blank - 1).split(';')) {
            const QByteArray lower = fact.toLower();
            if (lower == "type=cdir" || lower == "type=pdir")
                return true;
        }
        return false;
    }
    const QList<QByteArray> words = body.simplified().split(' ');
    if (words.size() == 2 && words[0].toLower() == "total" && IsDigits(words[1]))
        return true;
    // "." and ".." of "ls -la" read as entries of those names.
    const std::optional<RemoteEntry> entry
        = body[0] >= '0' && body[0] <= '9' ? ParseDosLine(body) : ParseUnixLine(body, nowUtc);
    return entry && IsDotName(entry->name);
}

} // namespace

ListingLine ReadListingLine(
    const QByteArray &line, bool machine, const QDateTime &nowUtc, RemoteEntry &entry)
{
    auto parse = [&](const QByteArray &text) {
        return machine ? ParseMachineEntry(text) : ParseListLine(text, nowUtc);
    };
    if (std::optional<RemoteEntry> parsed = parse(line)) {
        entry = std::move(*parsed);
        return ListingLine::Entry;
    }
    qsizetype end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    const QByteArray body = line.left(end);
    if (NamesNoEntry(body, machine, nowUtc))
        return ListingLine::NoEntry;
    // Read again with what no name may hold made harmless: each NUL, CR and LF
    // as '_', and a name left empty (the line ends in the blank before it) as
    // one '_'. Every form read here ends in the name (and a link's " -> target"),
    // so the name as listed stands at the same place in the line.
    QByteArray clean = body;
    for (char &c : clean) {
        if (c == '\0' || c == '\r' || c == '\n')
            c = '_';
    }
    if (body.endsWith(' '))
        clean += '_';
    const std::optional<RemoteEntry> read = parse(clean);
    if (!read)
        return ListingLine::Unreadable;
    const qsizetype tail = read->linkTarget.isEmpty() ? 0 : 4 + read->linkTarget.size();
    const qsizetype start = clean.size() - tail - read->name.size();
    const QByteArray name = body.mid(start, read->name.size());
    if (!name.isEmpty() && !name.contains('\0') && !name.contains('\r') && !name.contains('\n'))
        return IsDotName(name) ? ListingLine::NoEntry : ListingLine::Unreadable;
    entry = *read;
    entry.name = name;
    if (tail > 0)
        entry.linkTarget = body.mid(start + read->name.size() + 4);
    return ListingLine::UnusableName;
}

QDateTime ParseMachineTime(const QByteArray &text)
{
    const QByteArray whole = text.left(14);
    if (whole.size() != 14 || !IsDigits(whole))
        return {};
    int milliseconds = 0;
    if (text.size() > 14) {
        const QByteArray fraction = text.mid(15);
        if (text[14] != '.' || !IsDigits(fraction))
            return {};
        milliseconds = NumberOf(fraction.left(3).leftJustified(3, '0'));
    }
    const QDate date(NumberOf(whole.left(4)), NumberOf(whole.mid(4, 2)), NumberOf(whole.mid(6, 2)));
    const QTime time(NumberOf(whole.mid(8, 2)), NumberOf(whole.mid(10, 2)),
        NumberOf(whole.mid(12, 2)), milliseconds);
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

QByteArray MachineTimeText(const QDateTime &utc)
{
    if (!utc.isValid())
        return {};
    const QDateTime inUtc = utc.toUTC();
    if (inUtc.date().year() < 1 || inUtc.date().year() > 9999)
        return {};
    return inUtc.toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1();
}

} // namespace ferrow
