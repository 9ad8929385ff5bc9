/*
 * Builds and writes the plain-text meeting note for one recording. write picks the path, either
 * the caller's preferred path or a new name from makeFileURL built from the start date and a slug
 * of the title, and writes render's text atomically as UTF-8. render lays out the title,
 * description, optional summary, a speaker list from the draft's speakerSamples and the
 * transcript, with names taken from the user's speaker map. Dates are converted to the given time
 * zone, then formatted with the given locale.
 */
#include "notes/MeetingNoteWriter.h"

#include "foundation/AtomicFile.h"

#include <QDir>
#include <QFileInfo>
#include <memory>
#include <unicode/translit.h>
#include <unicode/unistr.h>

namespace kestrova::MeetingNoteWriter {

namespace {

// A field that owns one line of the note: line breaks become spaces, so a
// title or a speaker label cannot start lines of its own (a "Speakers:" line).
QString oneLine(QString text)
{
    for (QChar& c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\v') || c == QLatin1Char('\f')
            || c == QChar(0x85) || c == QChar(QChar::LineSeparator) || c == QChar(QChar::ParagraphSeparator))
            c = QLatin1Char(' ');
    }
    return text;
}

// Falls back to the speaker key only when the map has no entry; a key mapped to an empty name
// shows empty.
QString displayName(const MeetingNoteInput& input, const QString& speakerKey)
{
    return oneLine(input.speakerNames.value(speakerKey, speakerKey));
}

// The slug's share of the file name, in UTF-8 bytes: with the date, the
// "_recording_" part and a number it stays well within the 255 a name may have.
constexpr qsizetype maximumSlugBytes = 200;

// Latin script without diacritics; the title unchanged when ICU cannot do it.
QString latinWithoutMarks(const QString& title)
{
    UErrorCode status = U_ZERO_ERROR;
    // Built once, on the first call, and shared by every later call. The rules turn other scripts
    // into Latin, split accents off as marks, remove them and recompose.
    static const std::unique_ptr<icu::Transliterator> transliterator(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Any-Latin; NFD; [:Nonspacing Mark:] Remove; NFC"), UTRANS_FORWARD, status));
    if (U_FAILURE(status) || !transliterator)
        return title;
    // Both sides hold UTF-16, so the text passes across as raw 16-bit units without conversion.
    icu::UnicodeString text(reinterpret_cast<const char16_t*>(title.utf16()), int32_t(title.size()));
    transliterator->transliterate(text);
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Letters, marks and numbers are kept; spaces, punctuation and symbols all act as separators in
// slugify.
bool isAlphanumeric(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

QString formatted(const QDateTime& date, const QString& pattern, const QLocale& locale, const QTimeZone& timeZone)
{
    return locale.toString(date.toTimeZone(timeZone), pattern);
}

} // namespace

// Example: "  Q3 Planning: Café!" loses its accent and lowercases to "  q3 planning: cafe!". Each
// run of other characters then collapses into one hyphen, giving "-q3-planning-cafe-", which trims
// to "q3-planning-cafe". An empty title, or one with no letters or digits, gives "meeting".
QString slugify(const QString& title)
{
    const QString lowered = latinWithoutMarks(title).toLower();
    QList<char32_t> slug;
    bool inSeparator = false;
    for (const char32_t c : lowered.toUcs4()) {
        if (isAlphanumeric(c)) {
            slug.append(c);
            inSeparator = false;
        } else if (!inSeparator) {
            slug.append(U'-');
            inSeparator = true;
        }
    }
    while (!slug.isEmpty() && slug.first() == U'-')
        slug.removeFirst();
    while (!slug.isEmpty() && slug.last() == U'-')
        slug.removeLast();
    if (slug.isEmpty())
        return QStringLiteral("meeting");
    // At most 80 characters, and never more bytes than a file name has room
    // for; whole characters only.
    QString cut;
    qsizetype bytes = 0;
    // With 3-byte characters, the byte limit stops the slug at 66 characters (198 bytes), since
    // the 67th would reach 201.
    for (qsizetype i = 0; i < std::min<qsizetype>(slug.size(), 80); ++i) {
        const QString character = QString::fromUcs4(slug.constData() + i, 1);
        bytes += character.toUtf8().size();
        if (bytes > maximumSlugBytes)
            break;
        cut += character;
    }
    return cut;
}

QString defaultTitle(const QDateTime& startedAt, const QLocale& locale, const QTimeZone& timeZone)
{
    return QStringLiteral("Meeting recording ") + formatted(startedAt, QStringLiteral("yyyy-MM-dd HH:mm"), locale, timeZone);
}

// Returns a local file path. The first free name wins: the date, "_recording_" and the slug with
// .txt, then with _2.txt, _3.txt and so on, checked against the folder at call time.
QString makeFileURL(const QString& folder, const QDateTime& startedAt, const QString& title, const QLocale& locale,
    const QTimeZone& timeZone)
{
    const QString base = formatted(startedAt, QStringLiteral("yyyy-MM-dd"), locale, timeZone)
        + QStringLiteral("_recording_") + slugify(title);
    const QDir dir(folder);
    QString candidate = dir.filePath(base + QStringLiteral(".txt"));
    for (qint64 n = 2; QFileInfo::exists(candidate); ++n)
        candidate = dir.filePath(base + QStringLiteral("_%1.txt").arg(n));
    return candidate;
}

QString render(const MeetingNoteDraft& draft, const MeetingNoteInput& input, const std::optional<QString>& summaryText,
    const QLocale& locale, const QTimeZone& timeZone)
{
    QStringList lines;
    // The title passes through oneLine, while the description may keep its line breaks.
    lines << oneLine(input.title.value_or(defaultTitle(draft.startedAt, locale, timeZone)));
    lines << input.description.value_or(QStringLiteral("No description"));
    lines << QString();
    // The summary block appears only for non-blank text; a missing or blank summary leaves no
    // Summary heading.
    if (summaryText && !summaryText->trimmed().isEmpty())
        lines << QStringLiteral("Summary:") << *summaryText << QString();
    lines << QStringLiteral("Speakers:");
    const QList<SpeakerSample> speakers = draft.speakerSamples();
    for (const SpeakerSample& speaker : speakers)
        lines << QStringLiteral("- %1 [%2]").arg(displayName(input, speaker.speakerKey), oneLine(speaker.speakerKey));
    if (speakers.isEmpty())
        lines << QStringLiteral("- Not detected");
    lines << QString() << QStringLiteral("Transcript:");
    // Each utterance is written under its display name; the raw transcript text is used only when
    // there are no utterances.
    for (const TranscriptUtterance& utterance : draft.utterances)
        lines << QLatin1Char('[') + displayName(input, utterance.speakerKey) + QStringLiteral("] ") + utterance.text;
    if (draft.utterances.isEmpty())
        lines << draft.transcriptText;
    // Lines are joined with newlines, and the note ends with one.
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString write(const MeetingNoteDraft& draft, const MeetingNoteInput& input, const std::optional<QString>& summaryText,
    const std::optional<QString>& preferredFilePath, const QLocale& locale, const QTimeZone& timeZone)
{
    // A missing title means the default one, which also names the file when no preferred path is
    // given; an empty title string produces the slug "meeting".
    const QString title = input.title.value_or(defaultTitle(draft.startedAt, locale, timeZone));
    // Returns the path actually written, so a caller without a preferred path learns the chosen
    // name.
    const QString path = preferredFilePath ? *preferredFilePath
                                           : makeFileURL(draft.sessionDirectory, draft.startedAt, title, locale, timeZone);
    writeFileAtomically(path, render(draft, input, summaryText, locale, timeZone).toUtf8());
    return path;
}

} // namespace kestrova::MeetingNoteWriter
