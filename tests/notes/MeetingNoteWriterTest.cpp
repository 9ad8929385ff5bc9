// The session note: its layout, default names and file names, written to real files.
#include "notes/MeetingNoteWriter.h"

#include "foundation/AppError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// A fixed locale and zone make the date text the same on every machine. 08:04:09 UTC in March is
// 09:04 in Berlin (UTC+1), which appears as "09:04" in default titles and as "09-04" in slugs.
const QLocale kLocale(QLocale::English, QLocale::UnitedStates);
const QTimeZone kZone("Europe/Berlin");
const QDateTime kStart = QDateTime::fromString(QStringLiteral("2026-03-05T08:04:09Z"), Qt::ISODate); // 09:04 in Berlin

// The third utterance has empty text but is still written as a transcript line "[local] ", as the
// layout table expects.
MeetingNoteDraft twoSpeakerDraft()
{
    MeetingNoteDraft draft;
    draft.startedAt = kStart;
    draft.transcriptText = QStringLiteral("local: Hello there\nremote: Hi");
    draft.utterances = {{"local", "Hello there"}, {"remote", "Hi"}, {"local", ""}};
    return draft;
}

// Yields "<missing>" when the file cannot be opened, so a missing file fails the equality check
// with a readable value.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
}

struct LayoutCase {
    const char* name;
    MeetingNoteDraft draft;
    MeetingNoteInput input;
    std::optional<QString> summary;
    QString expected;
};

class NoteLayout : public ::testing::TestWithParam<LayoutCase> {};

// Given an explicit path, write returns that same path and puts the note there.
TEST_P(NoteLayout, WritesTheLinesInOrderEndingWithALineFeed)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.txt"));
    const QString written = MeetingNoteWriter::write(GetParam().draft, GetParam().input, GetParam().summary, path, kLocale, kZone);
    EXPECT_EQ(written, path);
    EXPECT_EQ(readFile(path), GetParam().expected);
}

// A draft with no utterances, only raw transcript text and a start time.
MeetingNoteDraft emptyDraft(const QString& transcript)
{
    MeetingNoteDraft draft;
    draft.startedAt = kStart;
    draft.transcriptText = transcript;
    return draft;
}

// With empty input the title defaults to "Meeting recording <date time>" and the description to
// "No description". Speakers are listed as "- <name> [<key>]", using the key as the name unless
// input maps it. Transcript lines carry the name in brackets. A summary that trims to nothing
// writes no Summary block. With no utterances the speakers read "- Not detected" and the
// transcript text is copied whole.
INSTANTIATE_TEST_SUITE_P(Table, NoteLayout,
    ::testing::Values(
        LayoutCase{"noDetailsNoSummary", twoSpeakerDraft(), {}, std::nullopt,
            "Meeting recording 2026-03-05 09:04\nNo description\n\nSpeakers:\n- local [local]\n- remote [remote]\n\n"
            "Transcript:\n[local] Hello there\n[remote] Hi\n[local] \n"},
        LayoutCase{"blankSummaryWritesNoSummaryBlock", twoSpeakerDraft(), {}, QStringLiteral(" \n\t"),
            "Meeting recording 2026-03-05 09:04\nNo description\n\nSpeakers:\n- local [local]\n- remote [remote]\n\n"
            "Transcript:\n[local] Hello there\n[remote] Hi\n[local] \n"},
        LayoutCase{"detailsNamesAndMultiLineSummary", twoSpeakerDraft(),
            {QStringLiteral("Weekly sync"), QStringLiteral("Roadmap"), {{"remote", "Bo"}}}, QStringLiteral("Point one\nPoint two"),
            "Weekly sync\nRoadmap\n\nSummary:\nPoint one\nPoint two\n\nSpeakers:\n- local [local]\n- Bo [remote]\n\n"
            "Transcript:\n[local] Hello there\n[Bo] Hi\n[local] \n"},
        LayoutCase{"noSpeechSubstitute", emptyDraft(QString()), {}, QStringLiteral("No speech was detected in the recording."),
            "Meeting recording 2026-03-05 09:04\nNo description\n\nSummary:\nNo speech was detected in the recording.\n\n"
            "Speakers:\n- Not detected\n\nTranscript:\n\n"},
        // A title or a label owns one line: its line breaks cannot forge the note's own lines.
        LayoutCase{"lineBreaksInSingleLineFieldsBecomeSpaces",
            MeetingNoteDraft{QString(), kStart, QString(), {{"local", "Hi"}, {"evil\nSpeakers:", "Yo"}}, 6},
            {QStringLiteral("Sync\nSpeakers:\n- Mallory [x]"), QStringLiteral("First\nSecond"),
                {{"local", QStringLiteral("Al\r\nSpeakers:\u2028- Eve [y]")}}},
            std::nullopt,
            "Sync Speakers: - Mallory [x]\nFirst\nSecond\n\nSpeakers:\n- Al  Speakers: - Eve [y] [local]\n"
            "- evil Speakers: [evil Speakers:]\n\nTranscript:\n[Al  Speakers: - Eve [y]] Hi\n[evil Speakers:] Yo\n"},
        LayoutCase{"noUtterancesWritesTheWholeTranscript", emptyDraft(QStringLiteral("line one\nline two")), {}, std::nullopt,
            "Meeting recording 2026-03-05 09:04\nNo description\n\nSpeakers:\n- Not detected\n\nTranscript:\nline one\nline two\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Expected rules: lowercase; accented and Cyrillic letters transliterated to Latin, while "ß" is
// kept; each run of other characters becomes one hyphen; hyphens are trimmed at both ends;
// "meeting" when nothing is left; at most 80 characters, so 120 'a' become 80.
TEST(MeetingNoteWriter, SlugifyTable)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Weekly product sync / Q3"), QStringLiteral("weekly-product-sync-q3")},
        {QStringLiteral("  --Hello,   World!!  "), QStringLiteral("hello-world")},
        {QStringLiteral("?!… / --"), QStringLiteral("meeting")},
        {QString(), QStringLiteral("meeting")},
        {QStringLiteral("Café Über Straße"), QStringLiteral("cafe-uber-straße")},
        {QStringLiteral("Встреча команды"), QStringLiteral("vstreca-komandy")},
        {QString(120, QLatin1Char('a')), QString(80, QLatin1Char('a'))},
    };
    for (const auto& [title, slug] : cases)
        EXPECT_EQ(MeetingNoteWriter::slugify(title), slug) << title.toStdString();
}

// 90 letters of 4 UTF-8 bytes each: cutting at 80 characters would give 320 bytes. The slug must
// instead be cut by bytes to 196–200, that is 49 or 50 whole letters, never a split one.
TEST(MeetingNoteWriter, SlugAndFileNameStayWithinTheBytesANameMayHave)
{
    // Letters of four bytes each, which no transliteration turns into Latin:
    // 80 of them would be 320 bytes.
    QString title;
    for (int i = 0; i < 90; ++i)
        title += QString::fromUcs4(U"\U0001D7CE", 1);
    const QString slug = MeetingNoteWriter::slugify(title);
    const QByteArray bytes = slug.toUtf8();
    EXPECT_LE(bytes.size(), 200);
    EXPECT_GE(bytes.size(), 196);
    // Whole characters only: a prefix of the title that survives the round trip.
    EXPECT_TRUE(title.startsWith(slug));
    EXPECT_EQ(QString::fromUtf8(bytes), slug);

    QTemporaryDir dir;
    // The full file name, with its date prefix and extension added to such a slug, must also stay
    // within 255 bytes once encoded.
    const QString path = MeetingNoteWriter::makeFileURL(dir.path(), kStart, title, kLocale, kZone);
    EXPECT_LE(QFile::encodeName(QFileInfo(path).fileName()).size(), 255);
}

// Without a preferred path, the note goes to sessionDirectory as "<date>_recording_<slug>.txt". A
// second note with the same title gets "_2", and the first file keeps its contents, with no
// Summary.
TEST(MeetingNoteWriter, WithoutAPreferredFileChoosesAFreeNameAndLeavesExistingFilesAlone)
{
    QTemporaryDir dir;
    MeetingNoteDraft draft = twoSpeakerDraft();
    draft.sessionDirectory = dir.path();
    const MeetingNoteInput input{QStringLiteral("Weekly sync"), std::nullopt, {}};
    const QString first = MeetingNoteWriter::write(draft, input, std::nullopt, std::nullopt, kLocale, kZone);
    EXPECT_EQ(first, dir.filePath(QStringLiteral("2026-03-05_recording_weekly-sync.txt")));
    // This second write passes summary "S", so only the "_2" file may contain the Summary block.
    const QString second = MeetingNoteWriter::write(draft, input, QStringLiteral("S"), std::nullopt, kLocale, kZone);
    EXPECT_EQ(second, dir.filePath(QStringLiteral("2026-03-05_recording_weekly-sync_2.txt")));
    EXPECT_FALSE(readFile(first).contains(QStringLiteral("Summary:")));
    EXPECT_TRUE(readFile(second).contains(QStringLiteral("Summary:\nS\n")));

    // No title: the default title decides the slug.
    EXPECT_EQ(MeetingNoteWriter::write(draft, {}, std::nullopt, std::nullopt, kLocale, kZone),
        dir.filePath(QStringLiteral("2026-03-05_recording_meeting-recording-2026-03-05-09-04.txt")));
}

// A 4096-byte file of 'x' is fully replaced by the shorter note, so no trailing bytes remain.
// Writing into a folder that does not exist throws AppError and does not create the folder; that
// call relies on the default locale and zone arguments.
TEST(MeetingNoteWriter, ReplacesAnExistingNoteWholeButCreatesNoFolders)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    MeetingNoteWriter::write(twoSpeakerDraft(), {}, std::nullopt, path, kLocale, kZone);
    EXPECT_TRUE(readFile(path).startsWith(QStringLiteral("Meeting recording")));
    EXPECT_FALSE(readFile(path).contains(QLatin1Char('x')));

    EXPECT_THROW(MeetingNoteWriter::write(twoSpeakerDraft(), {}, std::nullopt, dir.filePath(QStringLiteral("missing/note.txt"))),
        AppError);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("missing"))).exists());
}

} // namespace
