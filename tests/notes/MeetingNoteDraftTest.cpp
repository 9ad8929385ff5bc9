// Which speakers are offered for naming, which of their sentences are shown,
// and when call details count as given.
#include "notes/MeetingNoteDraft.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Builds an utterance from a speaker key and its text, filling TranscriptUtterance's fields in
// declaration order.
TranscriptUtterance u(const char* key, const char* text)
{
    return {QString::fromUtf8(key), QString::fromUtf8(text)};
}

// One table row: the utterances given to the draft, the per-speaker sample limit, and the samples
// speakerSamples() must return; name becomes the test's suffix.
struct SampleCase {
    const char* name;
    QList<TranscriptUtterance> utterances;
    int maxSamples;
    QList<SpeakerSample> expected;
};

class SpeakerSamples : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SpeakerSamples, FollowFirstAppearanceAndKeepTheFirstNonEmptyTrimmedSentences)
{
    MeetingNoteDraft draft;
    draft.utterances = GetParam().utterances;
    draft.maxSpeakerSamples = GetParam().maxSamples;
    EXPECT_EQ(draft.speakerSamples(), GetParam().expected);
}

// Worked case emptyTextStillRegistersTheSpeaker: local's "  \n " trims to nothing and is skipped,
// but local is already registered first; remote's "" registers remote with no phrases; " Yes \n"
// trims to "Yes". In sevenSentencesKeepTheFirstSix, the blank " " is not counted, so "1" to "6"
// are kept and "7" falls past the limit.
INSTANTIATE_TEST_SUITE_P(Table, SpeakerSamples,
    ::testing::Values(
        SampleCase{"none", {}, 6, {}},
        SampleCase{"orderOfFirstWords",
            {u("remote", "Hi."), u("local", "Hello."), u("remote", "How are you?")}, 6,
            {{"remote", {"Hi.", "How are you?"}}, {"local", {"Hello."}}}},
        SampleCase{"emptyTextStillRegistersTheSpeaker",
            {u("local", "  \n "), u("remote", ""), u("local", " Yes \n")}, 6,
            {{"local", {"Yes"}}, {"remote", {}}}},
        SampleCase{"sevenSentencesKeepTheFirstSix",
            {u("a", "1"), u("a", "2"), u("a", " "), u("a", "3"), u("a", "4"), u("a", "5"), u("a", "6"), u("a", "7")}, 6,
            {{"a", {"1", "2", "3", "4", "5", "6"}}}},
        SampleCase{"limitIsPerSpeaker",
            {u("a", "1"), u("b", "x"), u("a", "2"), u("b", "y")}, 1, {{"a", {"1"}}, {"b", {"x"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The backend decides how many distinct labels a transcript has.
TEST(SpeakerSamplesAtScale, AHundredThousandDistinctLabelsKeepTheirOrder)
{
    MeetingNoteDraft draft;
    const int speakers = 100000;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < speakers; ++i)
            draft.utterances.append({QStringLiteral("speaker_%1").arg(i), QStringLiteral("line %1").arg(round)});
    }
    const QList<SpeakerSample> samples = draft.speakerSamples();
    ASSERT_EQ(samples.size(), speakers);
    for (int i : {0, 1, 4242, speakers - 1}) {
        EXPECT_EQ(samples[i].speakerKey, QStringLiteral("speaker_%1").arg(i));
        EXPECT_EQ(samples[i].samplePhrases, (QStringList{"line 0", "line 1"}));
    }
}

// hasAnyDetails is true when the title, the description or any speaker name still has text after
// trimming; a name of only spaces does not count.
TEST(MeetingNotePromptPolicy, CountsOnlyTextThatSurvivesTrimming)
{
    struct Case {
        QString title, description;
        QMap<QString, QString> names;
        bool expected;
    };
    const Case cases[] = {
        {"", "", {}, false},
        {"  \n", "\t", {{"local", "  "}}, false},
        {" a ", "", {}, true},
        {"", "x", {}, true},
        {"", "", {{"remote", " Bo "}}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetingNotePromptPolicy::hasAnyDetails(c.title, c.description, c.names), c.expected)
            << c.title.toStdString() << "|" << c.description.toStdString();
    // cleanMeetingNoteValue trims the value and yields nullopt when nothing is left.
    EXPECT_EQ(cleanMeetingNoteValue(QStringLiteral("  Weekly sync \n")), QStringLiteral("Weekly sync"));
    EXPECT_EQ(cleanMeetingNoteValue(QStringLiteral(" \n ")), std::nullopt);
}

} // namespace
