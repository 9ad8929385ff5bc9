/*
 * Drives an uploaded recording through the local backend from start to finish. A test signs in and
 * posts audio with the headers the app sends. It then polls the record until it is completed or
 * failed and checks the result. uploadFile and awaitFinished are the shared steps: the speech case
 * goes on through the summary and both acknowledgements, while the other cases cover silence,
 * bytes that cannot be decoded, and a processing row left behind before a restart. Every test uses
 * the fixture's signIn, api, backend and restart, plus the files TestRecordings provides.
 */
#include "DevstackFixture.h"
#include "TextUtil.h"

#include <fstream>
#include <thread>

namespace kestrova::devstack::test {
namespace {

class TranscriptionCycleTest : public DevstackTest {
protected:
    // Reads the whole recording into memory and posts it as audio/mp4 with a declared five-second
    // length and summary turned on. An empty read only records a failure and still posts, so a
    // missing file shows up both as that message and in whatever the server answers.
    Reply uploadFile(const Session& session, const std::filesystem::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        // Copying through istreambuf_iterator keeps every byte, including zero bytes, which the
        // audio payload needs.
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        EXPECT_FALSE(bytes.empty()) << "test recording missing: " << file;
        return api("POST", "/functions/v1/transcriptions", bytes,
                   {{"authorization", "Bearer " + session.accessToken},
                    {"x-kestrova-source-type", "meeting"},
                    {"x-kestrova-audio-duration-seconds", "5"},
                    {"x-kestrova-summary-mode", "default"},
                    {"x-kestrova-summary-enabled", "true"}},
                   "audio/mp4");
    }

    // Polls like the app until the record leaves "in progress".
    Json awaitFinished(const Session& session, const std::string& id)
    {
        // The two-minute deadline bounds a stuck job; with a 100 ms sleep per round that is at
        // most roughly 1200 reads before the failure below.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const Reply reply = backend("GET", "transcriptions/" + id, session.accessToken);
            // A non-200 reply is handed back at once, so the caller sees the error body instead of
            // waiting out the deadline.
            if (reply.status != 200)
                return reply.json;
            // Only these two statuses end the wait; any other value, such as processing, keeps
            // polling.
            if (reply.json["status"] == "completed" || reply.json["status"] == "failed")
                return reply.json;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "transcription " << id << " did not finish";
        // A null result marks the timeout, which ADD_FAILURE has already reported.
        return nullptr;
    }

    // Lowercases the text and returns true on the first word from spokenContentWords found as a
    // substring; an empty word list yields false.
    static bool mentionsASpokenWord(const std::string& text)
    {
        for (const auto& word : spokenContentWords())
            if (toLower(text).find(word) != std::string::npos)
                return true;
        return false;
    }
};

// One parameter row: a name used as the test-name suffix, a pointer to the TestRecordings member
// holding that channel's recording, and the speaker key every utterance must carry.
struct ChannelCase {
    const char* name;
    std::filesystem::path TestRecordings::*file;
    const char* speakerKey;
};

class SpeechChannelTest : public TranscriptionCycleTest, public ::testing::WithParamInterface<ChannelCase> {};

// The upload reply must not already say completed, because transcription runs after the request
// returns. The finished record must then hold utterances that all carry this case's speaker key
// and a transcript containing a known spoken word.
TEST_P(SpeechChannelTest, SpeechOnOneChannelIsTranscribedUnderThatChannelsSpeaker)
{
    const Session session = signIn();
    const Reply created = uploadFile(session, TestRecordings::get().*GetParam().file);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_NE(created.json["status"], "completed");

    const Json record = awaitFinished(session, created.json["id"]);
    ASSERT_EQ(record["status"], "completed") << record.dump();
    ASSERT_FALSE(record["utterances"].empty());
    for (const auto& u : record["utterances"])
        EXPECT_EQ(u["speaker_key"], GetParam().speakerKey) << u.dump();
    const std::string text = record["transcript_text"];
    EXPECT_TRUE(mentionsASpokenWord(text)) << text;
    // The one-second tolerance accepts any duration from 3.4 to 5.4 seconds.
    EXPECT_NEAR(record["audio_duration_seconds"].get<double>(), 4.4, 1.0);
    // A successful record must carry a null error_code.
    EXPECT_EQ(record["error_code"], nullptr);

    // The rest of the app's road: summary, then both acknowledgements.
    const Reply summary = backend("POST", "transcriptions/" + record["id"].get<std::string>() + "/summary",
                                  session.accessToken,
                                  Json{{"transcript_text", text},
                                       {"utterances", record["utterances"]},
                                       {"speaker_names", Json::object()}}
                                      .dump());
    // The summary request sends back the transcript and utterances with an empty speaker-name map,
    // and must answer 200 with text that is not blank once trimmed.
    ASSERT_EQ(summary.status, 200) << summary.body;
    EXPECT_FALSE(trim(summary.json["summary_text"].get<std::string>()).empty());
    // The transcript acknowledgement is posted before the summary acknowledgement, and each must
    // return 200.
    EXPECT_EQ(backend("POST", "transcriptions/" + record["id"].get<std::string>() + "/transcript/ack",
                      session.accessToken).status, 200);
    EXPECT_EQ(backend("POST", "transcriptions/" + record["id"].get<std::string>() + "/summary/ack",
                      session.accessToken).status, 200);
}

// The left recording maps to the local speaker and the right one to the remote speaker. The name
// becomes the suffix, giving for example
// Channels/SpeechChannelTest.SpeechOnOneChannelIsTranscribedUnderThatChannelsSpeaker/Microphone.
INSTANTIATE_TEST_SUITE_P(Channels, SpeechChannelTest,
                         ::testing::Values(ChannelCase{"Microphone", &TestRecordings::speechLeft, "local"},
                                           ChannelCase{"SystemAudio", &TestRecordings::speechRight, "remote"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Silence is still accepted with 200. Only the finished record reports no_speech_detected, with a
// message matched case-insensitively and an empty utterance list.
TEST_F(TranscriptionCycleTest, SilenceEndsFailedWithNoSpeechDetected)
{
    const Session session = signIn();
    const Reply created = uploadFile(session, TestRecordings::get().silence);
    ASSERT_EQ(created.status, 200);
    const Json record = awaitFinished(session, created.json["id"]);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error_code"], "no_speech_detected");
    EXPECT_NE(toLower(record["error_message"].get<std::string>()).find("no speech was detected"),
              std::string::npos);
    EXPECT_TRUE(record["utterances"].empty());
}

TEST_F(TranscriptionCycleTest, UndecodableUploadEndsFailed)
{
    const Session session = signIn();
    // Five thousand 'z' bytes labelled audio/mp4, sent without the optional headers. The upload
    // must still be accepted, and decoding must fail later as audio_decode_failed.
    const Reply created = api("POST", "/functions/v1/transcriptions", std::string(5000, 'z'),
                              {{"authorization", "Bearer " + session.accessToken}}, "audio/mp4");
    ASSERT_EQ(created.status, 200);
    const Json record = awaitFinished(session, created.json["id"]);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error_code"], "audio_decode_failed");
}

TEST_F(TranscriptionCycleTest, WaitingRecordingIsTranscribedAfterARestart)
{
    const Session session = signIn();
    // A record accepted just before the server stopped, with its audio on disk.
    const auto audio = m_dataDir / "uploads" / "pending.m4a";
    std::filesystem::copy_file(TestRecordings::get().speechLeft, audio);
    // The row is written straight into the store, skipping the upload endpoint, so nothing queues
    // it in the running process.
    TranscriptionRow row;
    // A fixed id lets the poll after the restart find this exact row.
    row.id = "5A1F6E2C-0B5D-4C1E-9F8A-3D2B1C0E9F7A";
    row.userId = session.userId;
    row.status = "processing";
    row.sourceType = "meeting";
    row.audioPath = audio.string();
    // Both timestamps take the fixture's m_now value.
    row.createdAtMicros = row.updatedAtMicros = m_now;
    m_server->context().transcriptions->insert(row);

    // Since no request ever started work on this row, reaching completed after the restart shows
    // that the server picks up processing rows it finds when it starts.
    restart();
    const Json record = awaitFinished(session, row.id);
    EXPECT_EQ(record["status"], "completed") << record.dump();
}

} // namespace
} // namespace kestrova::devstack::test
