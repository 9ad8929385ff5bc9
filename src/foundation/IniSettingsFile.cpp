/*
 * Reads and edits the top-level part of an INI file as plain text lines. reload() loads the lines,
 * and scan() finds the entries before any section or under "[General]", with the line span of
 * each. value() and write() both work from such a scan. unescapedValue() and escapedValue()
 * convert between stored text and the string it stands for, using quotes and backslash escapes.
 * write() edits a copy of the lines and adopts it only after the atomic write succeeds.
 */
#include "foundation/IniSettingsFile.h"

#include "foundation/AppLogger.h"
#include "foundation/AtomicFile.h"
#include "foundation/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kestrova {

namespace {

bool isSectionHeader(const QString& trimmed)
{
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

bool isComment(const QString& trimmed)
{
    return trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#'));
}

// A line ending in an unescaped backslash continues on the next one.
bool continues(const QString& line)
{
    // Counts trailing backslashes. An odd count leaves one unescaped: "a\" continues, while "a\\"
    // (an escaped backslash) does not.
    int backslashes = 0;
    for (qsizetype i = line.size() - 1; i >= 0 && line.at(i) == QLatin1Char('\\'); --i)
        ++backslashes;
    return backslashes % 2 == 1;
}

// One key line of the top-level section: where it starts, how many physical
// lines it spans, its key and its raw value.
struct Entry {
    qsizetype first = 0;
    qsizetype count = 1;
    QString key;
    QString raw;
};

// The top-level entries (before any section, or in "[General]"), and where a new
// one would go.
struct TopLevel {
    QList<Entry> entries;
    qsizetype generalHeader = -1; // line of "[General]"
    qsizetype insertAt = -1; // after the last line of "[General]"
};

TopLevel scan(const QStringList& lines)
{
    TopLevel top;
    // Lines before any section header count as top-level.
    bool inTop = true;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (isSectionHeader(trimmed)) {
            // Any other header ends the top-level part until a later "[General]" starts it again.
            inTop = trimmed == QLatin1String("[General]");
            // Only the first "[General]" header sets the insertion point, though a repeated one is
            // still read as top-level.
            if (inTop && top.generalHeader < 0) {
                top.generalHeader = i;
                top.insertAt = i + 1;
            }
            continue;
        }
        Entry entry;
        entry.first = i;
        QString logical = lines[i];
        // Continuations are joined before the top-level check, so i skips them in every section
        // and in comments too; chop(1) drops the joining backslash. Example: "k=a\" followed by
        // "b" gives "k=ab" with count 2. A backslash on the last line stays in place.
        while (continues(logical) && i + 1 < lines.size()) {
            logical.chop(1);
            logical += lines[++i];
            ++entry.count;
        }
        if (!inTop || trimmed.isEmpty() || isComment(trimmed))
            continue;
        const qsizetype equals = logical.indexOf(QLatin1Char('='));
        // Skips lines with no "=" or with "=" as the first character.
        if (equals <= 0)
            continue;
        entry.key = logical.left(equals).trimmed();
        entry.raw = logical.mid(equals + 1);
        top.entries.append(entry);
        // After the first "[General]" header, insertAt follows the last entry's last physical
        // line, so new keys go below existing ones. Entries above the header do not move it.
        if (top.generalHeader >= 0 && entry.first > top.generalHeader)
            top.insertAt = i + 1;
    }
    return top;
}

int hexValue(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
        return c.unicode() - 'A' + 10;
    // -1 marks a non-hex character; callers test for >= 0.
    return -1;
}

} // namespace

IniSettingsFile::IniSettingsFile(QString path)
    : m_path(std::move(path))
{
    reload();
}

void IniSettingsFile::reload()
{
    m_lines.clear();
    const RegularFileRead file = readRegularFile(m_path, maximumSize);
    if (file.isRefused()) {
        // Set aside like a damaged queue, so the next write makes a fresh file
        // and the old one can still be looked at.
        QString failure;
        // An empty result means the move failed, and failure then holds the reason.
        const QString target = moveFileAside(m_path, QDateTime::currentDateTimeUtc(), &failure);
        AppLogger::error(AppLogger::Category::Lifecycle,
            target.isEmpty() ? QStringLiteral("Settings file %1 is unreadable (%2) and could not be moved aside: %3.")
                                   .arg(m_path, file.reason, failure)
                             : QStringLiteral("Settings file %1 is unreadable (%2); moved it aside to %3. Defaults apply.")
                                   .arg(m_path, file.reason, target));
    }
    // A missing or refused file leaves m_lines empty: every value() is nullopt, and the first
    // write() creates the file.
    if (!file.isRead())
        return;
    QString text = QString::fromUtf8(file.data);
    // CRLF becomes LF so no "\r" ends up in keys or values.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    m_lines = text.split(QLatin1Char('\n'));
    // Drops the empty element that the final newline (always added by write()) produces, so a
    // read-then-write does not grow blank lines.
    if (!m_lines.isEmpty() && m_lines.last().isEmpty())
        m_lines.removeLast();
}

std::optional<IniSettingsFile::Value> IniSettingsFile::value(const QString& key) const
{
    // The last of repeated keys wins, as in QSettings.
    std::optional<Value> found;
    // The lines are rescanned on each call; nothing parsed is cached.
    for (const Entry& entry : scan(m_lines).entries) {
        if (entry.key == key)
            found = unescapedValue(entry.raw);
    }
    return found;
}

IniSettingsFile::Value IniSettingsFile::unescapedValue(const QString& raw)
{
    QStringList items;
    QString current;
    bool quoted = false;
    bool currentQuoted = false;
    const QString text = raw.trimmed();
    // A single pass decodes backslash escapes. Double quotes toggle quoting and are not kept, an
    // unquoted comma splits items, and an unquoted ";" ends the value as a comment.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch == QLatin1Char('\\') && i + 1 < text.size()) {
            const QChar next = text.at(++i);
            switch (next.unicode()) {
            case 'a': current += QChar(0x07); break;
            case 'b': current += QChar(0x08); break;
            case 'f': current += QChar(0x0C); break;
            case 'n': current += QChar(0x0A); break;
            case 'r': current += QChar(0x0D); break;
            case 't': current += QChar(0x09); break;
            case 'v': current += QChar(0x0B); break;
            case 'x': {
                uint code = 0;
                int digits = 0;
                // At most four hex digits are read: "\x41" gives "A", and a bare "\x" gives
                // U+0000.
                while (i + 1 < text.size() && hexValue(text.at(i + 1)) >= 0 && digits < 4) {
                    code = code * 16 + uint(hexValue(text.at(++i)));
                    ++digits;
                }
                current += QChar(char16_t(code));
                break;
            }
            // The first digit counts toward the limit of six octal digits, and the code is cut to
            // 16 bits: "\101" gives "A".
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                uint code = uint(next.unicode() - '0');
                int digits = 1;
                while (i + 1 < text.size() && text.at(i + 1) >= QLatin1Char('0') && text.at(i + 1) <= QLatin1Char('7')
                       && digits < 6) {
                    code = code * 8 + uint(text.at(++i).unicode() - '0');
                    ++digits;
                }
                current += QChar(char16_t(code & 0xFFFF));
                break;
            }
            // Any other escaped character stands for itself, which covers "\\" and "\"".
            default:
                current += next;
                break;
            }
        } else if (ch == QLatin1Char('"')) {
            quoted = !quoted;
            currentQuoted = true;
        } else if (!quoted && ch == QLatin1Char(',')) {
            // A quoted item keeps its spaces; an unquoted one is trimmed.
            items << (currentQuoted ? current : current.trimmed());
            current.clear();
            currentQuoted = false;
        } else if (!quoted && ch == QLatin1Char(';')) {
            break;
        } else {
            current += ch;
        }
    }
    items << (currentQuoted ? current : current.trimmed());

    Value value;
    // More than one item is a list, so the trimmed raw text is returned with plain left false.
    if (items.size() != 1) {
        value.text = text;
        return value;
    }
    value.text = items.first();
    // "@@" escapes a string that starts with "@": one "@" is removed, so "@@home" reads as
    // "@home".
    if (value.text.startsWith(QLatin1String("@@"))) {
        value.text.remove(0, 1);
        value.plain = true;
    } else {
        // "@Variant(…)", "@ByteArray(…)", "@Rect(…)", "@Invalid()": not a string.
        value.plain = !value.text.startsWith(QLatin1Char('@'));
    }
    return value;
}

QString IniSettingsFile::escapedValue(const QString& value)
{
    // Mirror of the reader: a leading "@" is doubled so the text is not taken for a serialised
    // type.
    const QString text = value.startsWith(QLatin1Char('@')) ? QLatin1Char('@') + value : value;
    QString out;
    bool needsQuotes = false;
    // After a \0 or \x escape, a following hex digit would be read as part of that escape, so such
    // digits are written as \x too. For example, U+0001 then "a" gives "\x1\x61".
    bool escapeNextIfHex = false;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        // These three characters make the whole value quoted, as QSettings writes them. Inside
        // quotes, the reader takes ";" and "," literally.
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        if (escapeNextIfHex && hexValue(ch) >= 0) {
            // Lower-case hex without padding, e.g. "\x1f".
            out += QStringLiteral("\\x%1").arg(uint(c), 0, 16);
            continue;
        }
        escapeNextIfHex = false;
        switch (c) {
        case 0: out += QLatin1String("\\0"); escapeNextIfHex = true; break;
        case 0x07: out += QLatin1String("\\a"); break;
        case 0x08: out += QLatin1String("\\b"); break;
        case 0x0C: out += QLatin1String("\\f"); break;
        case 0x0A: out += QLatin1String("\\n"); break;
        case 0x0D: out += QLatin1String("\\r"); break;
        case 0x09: out += QLatin1String("\\t"); break;
        case 0x0B: out += QLatin1String("\\v"); break;
        case '"':
        case '\\':
            out += QLatin1Char('\\');
            out += ch;
            break;
        default:
            if (c <= 0x1F || c == 0x7F) {
                out += QStringLiteral("\\x%1").arg(uint(c), 0, 16);
                escapeNextIfHex = true;
            } else {
                out += ch;
            }
            break;
        }
    }
    // Reading trims unquoted values of every kind of white space, escaped tabs and
    // no-break spaces included.
    if (needsQuotes || (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace())))
        out = QLatin1Char('"') + out + QLatin1Char('"');
    return out;
}

bool IniSettingsFile::write(const QList<QPair<QString, QString>>& values)
{
    // Works on a copy so m_lines is untouched if the write fails.
    QStringList lines = m_lines;
    for (const auto& [key, text] : values) {
        // Rescanned for each key because earlier edits shift line positions.
        const TopLevel top = scan(lines);
        const QString line = key + QLatin1Char('=') + escapedValue(text);
        qsizetype last = -1;
        for (qsizetype i = 0; i < top.entries.size(); ++i) {
            if (top.entries[i].key == key)
                last = i;
        }
        // The last occurrence is overwritten and its continuation lines removed. Earlier
        // duplicates stay, but value() still returns this one.
        if (last >= 0) {
            const Entry& entry = top.entries[last];
            lines[entry.first] = line;
            lines.remove(entry.first + 1, entry.count - 1);
        } else if (top.generalHeader >= 0) {
            lines.insert(top.insertAt, line);
        } else {
            // With no "[General]" header, one is put at the top followed by the key, and a blank
            // line separates them from the existing lines.
            lines.insert(0, QStringLiteral("[General]"));
            lines.insert(1, line);
            // The blank line is added only when the file already had lines, so an empty file
            // becomes just the header and the key.
            if (lines.size() > 2)
                lines.insert(2, QString());
        }
    }
    // The result is not checked; a folder that could not be made surfaces as a failed write below.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    try {
        writeFileAtomically(m_path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    } catch (const std::exception&) {
        // A std::exception from the write is reported as false, and m_lines keeps its old lines.
        return false;
    }
    m_lines = lines;
    return true;
}

} // namespace kestrova
