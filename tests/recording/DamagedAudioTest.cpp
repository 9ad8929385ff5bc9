/*
 * Runs the recording finalizer, transcoder, track inspection and encode check against damaged
 * capture tracks and damaged encodes. The damage covers wild samples, altered WAV format fields,
 * cut tails, bytes past the data chunk and empty tracks. The fixture builds session paths from a
 * manual clock inside a temporary folder and writes 48 kHz mono tracks with the capture writer.
 * Each test either calls the finalizer directly or runs the finalize command with its streams
 * captured into strings. Table-driven tests start each case with clearSession, so files from one
 * case never reach the next. Header damage is applied as byte edits at offsets found by headerOf.
 */
#include "AacProbe.h"
#include "common/LogRecorder.h"
#include "RecordingTestSupport.h"
#include "common/TestSupport.h"

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "recording/AudioTranscoder.h"
#include "recording/EncodedAudioCheck.h"
#include "recording/FinalizeCommand.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/TrackRecovery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace kestrova;

namespace {

using kestrova::test::readFileBytes;

// ASSERT_TRUE inside a void helper returns only from the helper on failure, so the calling test
// records the failure and keeps running.
void writeAll(const QString& path, const QByteArray& bytes)
{
    ASSERT_TRUE(kestrova::test::writeFileBytes(path, bytes));
}

// Writes the low `size` bytes of value least significant first, as WAV fields are little-endian;
// e.g. 44100 in 4 bytes becomes 0x44, 0xAC, 0x00, 0x00. The caller must keep offset + size within
// the array.
void putLe(QByteArray& bytes, qsizetype offset, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[offset + i] = char((value >> (8 * i)) & 0xFF);
}

// Offsets of the fields of the "fmt " and "data" chunks of a track.
struct Header {
    qsizetype fmt = -1; // start of the fmt body
    // Offset of the 4-byte size field that follows the "data" id.
    qsizetype dataSize = -1;
};

// Both searches take the first match, so the writer's header chunks must come before any sample
// bytes that could spell an id. The fmt body starts after the 4-byte id and 4-byte size (+8),
// while dataSize points just past the id (+4).
Header headerOf(const QByteArray& bytes)
{
    Header h;
    h.fmt = bytes.indexOf("fmt ") + 8;
    h.dataSize = bytes.indexOf("data") + 4;
    return h;
}

// NaN and infinities fail isfinite, and anything with magnitude above bound fails too; an empty
// vector passes.
bool allFiniteWithin(const std::vector<float>& samples, float bound)
{
    for (float x : samples) {
        if (!std::isfinite(x) || std::fabs(x) > bound)
            return false;
    }
    return true;
}

// A fixed instant for the manual clock, so the session paths it yields are the same on every run.
const QDateTime start = QDateTime(QDate(2025, 1, 31), QTime(13, 5, 9), Qt::UTC);

// Members initialise in declaration order (dir, then clock), so both exist when SetUp derives the
// session paths from them.
class DamagedAudioTest : public ::testing::Test {
protected:
    void SetUp() override { session = RecordingSessionPaths::make(dir.path(), clock, QTimeZone::utc()); }

    // The writer is destroyed at the end of the scope, so the track is finished before anything
    // reads it.
    void writeTrack(const QString& path, const std::vector<float>& samples)
    {
        MonoFileWriter writer(path, 48000);
        writer.append(samples);
    }

    // Different tones on the two tracks (440 Hz mic, 1000 Hz system) let tonePower tell which
    // track's audio ended up in an encode.
    void writeTracks(double seconds = 1.0)
    {
        writeTrack(session.micCaptureURL, test::tone(440, seconds, 48000));
        writeTrack(session.systemCaptureURL, test::tone(1000, seconds, 48000));
    }

    // Returns the error of a finalize that must fail.
    AppError finalizeFailure()
    {
        try {
            // Only AppError is caught; any other exception escapes and fails the test.
            RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, true);
        } catch (const AppError& e) {
            return e;
        }
        ADD_FAILURE() << "finalize succeeded";
        // Returns an empty error so the caller's field checks fail as well, after the failure is
        // already recorded.
        return AppError(QString(), 0, QString());
    }

    // Clearing first makes output and errors hold only this run. The streams are destroyed as the
    // function returns, which flushes them into the strings before the caller reads them.
    int runCommand(const QStringList& args)
    {
        output.clear();
        errors.clear();
        QTextStream out(&output);
        QTextStream err(&errors);
        return runFinalizeCommand(args, out, err);
    }

    // Deleting the whole session folder and recreating the artifacts folder gives each table case
    // an empty session.
    void clearSession()
    {
        QDir(session.directory).removeRecursively();
        QDir().mkpath(session.artifactsDirectory);
    }

    QTemporaryDir dir;
    // Shared so that every RecordingFinalizer built in a test reads the same clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start);
    RecordingSessionPaths session;
    QString output;
    QString errors;
};

// A single non-finite or huge sample one second into a 2 s mic track must not fail finalize. Both
// encodes must decode to 2 s within one AAC frame, with every value finite and no larger than 2 in
// magnitude.
TEST_F(DamagedAudioTest, OneWildSampleNoLongerFailsTheRecording)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float value;
    } cases[] = {{"NaN", nan}, {"+inf", inf}, {"-inf", -inf}, {"1e12", 1e12f}, {"-3e38", -3e38f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearSession();
        std::vector<float> mic = test::tone(440, 2.0, 48000);
        mic[48000] = c.value; // one sample among 96 000
        writeTrack(session.micCaptureURL, mic);
        writeTrack(session.systemCaptureURL, test::tone(1000, 2.0, 48000));
        const LocalRecordingResult result =
            RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, true);
        EXPECT_EQ(result.durationSeconds, 2.0);
        // Both the mic encode and the stereo mix carry the damaged sample, so both are decoded and
        // checked.
        for (const QString& encoded : {session.micRawURL, session.stereoURL}) {
            const test::DecodedAudio decoded = test::decodeAudioFile(encoded);
            ASSERT_TRUE(decoded.ok) << encoded.toStdString();
            // The tolerance is one AAC frame: 1024 / 48000 ≈ 0.0213 s.
            EXPECT_NEAR(decoded.durationSeconds, 2.0, 1024.0 / 48000);
            for (const auto& channel : decoded.channelSamples)
                EXPECT_TRUE(allFiniteWithin(channel, 2.0f)) << encoded.toStdString();
        }
    }
}

// Checks the transcoder alone: NaN, 1e12 and -inf inside a quarter-amplitude tone must decode
// bounded, and the 440 Hz power must stay over 100 times the 1000 Hz power.
TEST_F(DamagedAudioTest, TranscoderBoundsSamplesLikeASixteenBitIntermediate)
{
    std::vector<float> samples = test::tone(440, 1.0, 48000, 0.25f);
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    samples[200] = 1e12f;
    samples[300] = -std::numeric_limits<float>::infinity();
    ASSERT_TRUE(test::writeWav(dir.filePath("wild.wav"), samples, 1, 48000));
    AudioTranscoder::transcodeToAAC(dir.filePath("wild.wav"), dir.filePath("wild.m4a"), 128000);
    const test::DecodedAudio decoded = test::decodeAudioFile(dir.filePath("wild.m4a"));
    ASSERT_TRUE(decoded.ok);
    EXPECT_TRUE(allFiniteWithin(decoded.channelSamples[0], 2.0f));
    // The tone itself is still there.
    EXPECT_GT(test::tonePower(decoded.channelSamples[0], 440, 48000), 100 * test::tonePower(decoded.channelSamples[0], 1000, 48000));
}

// Each case alters one field of the system track's fmt body, using standard WAV offsets: 0 format
// tag, 2 channels, 4 sample rate, 12 block align, 14 bits per sample. The unknown tag 0x55 is
// reported in decimal as 85.
TEST_F(DamagedAudioTest, ATrackHeaderThatIsNotWhatTheCaptureWritesIsRefusedAndKept)
{
    const struct {
        const char* name;
        int offset; // into the fmt body
        quint32 value;
        int size;
        const char* problem;
    } cases[] = {
        {"64-bit samples", 14, 64, 2, "64-bit samples"},
        {"integer PCM tag", 0, 1, 2, "integer PCM samples"},
        {"unknown tag", 0, 0x55, 2, "sample format tag 85"},
        {"two channels", 2, 2, 2, "2 channels"},
        {"8-byte frames", 12, 8, 2, "8-byte frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearSession();
        writeTracks();
        QByteArray bytes = readFileBytes(session.systemCaptureURL);
        putLe(bytes, headerOf(bytes).fmt + c.offset, c.value, c.size);
        writeAll(session.systemCaptureURL, bytes);
        const QByteArray micBefore = readFileBytes(session.micCaptureURL);

        // Finalize must throw, leave both captures byte-for-byte unchanged, and write neither the
        // stereo file nor metadata.
        const AppError e = finalizeFailure();
        EXPECT_EQ(e.code(), -202);
        EXPECT_TRUE(e.message().startsWith("Audio merge failed: Stereo merge failed: raw_system_capture.wav does not "
                                           "hold what the capture writes (32-bit float mono at 48000 Hz): "))
            << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QLatin1String(c.problem))) << e.message().toStdString();
        // Both captures stay as they were; nothing is encoded.
        EXPECT_EQ(readFileBytes(session.systemCaptureURL), bytes);
        EXPECT_EQ(readFileBytes(session.micCaptureURL), micBefore);
        EXPECT_FALSE(QFile::exists(session.stereoURL));
        EXPECT_FALSE(QFile::exists(session.metadataURL));

        // The command says so and keeps them too.
        EXPECT_EQ(runCommand({session.directory}), 1);
        EXPECT_TRUE(errors.contains(QLatin1String(c.problem))) << errors.toStdString();
        EXPECT_TRUE(errors.contains("kept " + session.systemCaptureURL)) << errors.toStdString();
        EXPECT_EQ(readFileBytes(session.systemCaptureURL), bytes);
    }
}

// The damage is on the mic track. A 1 s track holds 192000 data bytes; chopping 95998 leaves
// 96002, which is 24000 whole frames (0.5 s) plus 2 bytes. The three rate edits leave all 48000
// frames in place.
TEST_F(DamagedAudioTest, TailsAndRateFieldsTheMergeReadsAlsoReachTheTrackEncodes)
{
    const struct {
        const char* name;
        std::function<void(QByteArray&)> damage;
        double micSeconds; // what the finished files hold
        bool rateRepaired;
    } cases[] = {
        // The header claims the full second; the file stops two bytes past a frame.
        {"tail cut mid-frame", [](QByteArray& b) { b.chop(4 * 24000 - 2); }, 0.5, false},
        {"rate field 44100", [](QByteArray& b) { putLe(b, headerOf(b).fmt + 4, 44100, 4); }, 1.0, true},
        {"rate field 0", [](QByteArray& b) { putLe(b, headerOf(b).fmt + 4, 0, 4); }, 1.0, true},
        {"rate field huge", [](QByteArray& b) { putLe(b, headerOf(b).fmt + 4, 0xFFFFFFFFu, 4); }, 1.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearSession();
        writeTracks();
        QByteArray bytes = readFileBytes(session.micCaptureURL);
        c.damage(bytes);
        writeAll(session.micCaptureURL, bytes);
        test::LogRecorder log;
        const LocalRecordingResult result =
            RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, true);
        // The result stays at 1.0 even when the mic holds only 0.5 s, because the system track
        // still lasts 1 s.
        EXPECT_EQ(result.durationSeconds, 1.0);
        const test::DecodedAudio mic = test::decodeAudioFile(session.micRawURL);
        ASSERT_TRUE(mic.ok);
        // Whatever the damaged rate field says, the mic encode comes out at 48000 Hz.
        EXPECT_EQ(mic.sampleRate, 48000);
        EXPECT_NEAR(mic.durationSeconds, c.micSeconds, 1024.0 / 48000);
        EXPECT_GT(test::tonePower(mic.channelSamples[0], 440, 48000), 100 * test::tonePower(mic.channelSamples[0], 1000, 48000));
        // Exactly one "sample-rate field" line in the recording log for each repaired header, and
        // none for the cut tail, whose rate field is intact.
        EXPECT_EQ(log.lines(QStringLiteral("recording")).filter("sample-rate field").size(), c.rateRepaired ? 1 : 0) << log.lines(QStringLiteral("recording")).join("\n").toStdString();
        // After a successful finalize the capture track is removed.
        EXPECT_FALSE(QFile::exists(session.micCaptureURL));
    }
}

// Builds a 4800-frame track, appends a trailer after the data, then rewrites the data size to
// headerFrames * 4. Bytes past the header's count are taken as frames only when they form whole
// frames and no chunk starts there. Half a frame, a whole chunk, a cut chunk and a cut chunk id
// all add nothing.
TEST_F(DamagedAudioTest, RecoveryReadsPastALaggingHeaderButNeverIntoATrailingChunk)
{
    const int frames = 4800;
    const struct {
        const char* name;
        QByteArray trailer; // bytes after the data the header claims
        qint64 headerFrames; // what the data size says
        qint64 expectedFrames;
    } cases[] = {
        {"header lags by 100 frames", QByteArray(100 * 4, '\0'), frames, frames + 100},
        {"header never updated", QByteArray(), 0, frames},
        {"truncated LIST chunk", QByteArray("LIST\x40\x00\x00\x00INFOIS", 14), frames, frames},
        {"LIST chunk cut inside its id", QByteArray("LIS", 3), frames, frames},
        {"whole unknown chunk", QByteArray("abcd\x04\x00\x00\x00wxyz", 12), frames, frames},
        {"half a frame", QByteArray("\x01\x02", 2), frames, frames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearSession();
        writeTrack(session.micCaptureURL, std::vector<float>(frames, 0.25f));
        QByteArray bytes = readFileBytes(session.micCaptureURL);
        const Header h = headerOf(bytes);
        bytes.append(c.trailer);
        // h was found before the append, and appending only adds bytes at the end, so the size
        // field is still at h.dataSize.
        putLe(bytes, h.dataSize, quint32(c.headerFrames * 4), 4);
        writeAll(session.micCaptureURL, bytes);

        const auto layout = inspectCaptureTrack(session.micCaptureURL);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->frames, c.expectedFrames);
        // Recovered frames are those past the header's count, capped at 4800. For the lag case
        // that is 4900 - 4800 = 100; for a never-updated header it is 4800 - 0 = 4800.
        EXPECT_EQ(layout->recoveredFrames(), c.expectedFrames - std::min<qint64>(c.headerFrames, frames));

        // A run that fails (the stereo encode is blocked) leaves the track as it was.
        QDir().mkpath(session.stereoURL + "/inside");
        EXPECT_EQ(runCommand({session.directory}), 1);
        EXPECT_EQ(readFileBytes(session.micCaptureURL), bytes) << output.toStdString() << errors.toStdString();
        EXPECT_FALSE(QFile::exists(session.systemCaptureURL)) << "the stand-in for the missing track stays";
        // Once it succeeds the stereo holds exactly the recovered frames.
        clearSession();
        writeAll(session.micCaptureURL, bytes);
        ASSERT_EQ(runCommand({session.directory}), 0) << errors.toStdString();
        const test::DecodedAudio stereo = test::decodeAudioFile(session.stereoURL);
        EXPECT_NEAR(stereo.durationSeconds, double(c.expectedFrames) / 48000, 1024.0 / 48000);
        // The recovery note must appear exactly when frames past the (capped) header count were
        // found.
        EXPECT_EQ(output.contains("Recovered audio past the last header update"),
                  c.expectedFrames > std::min<qint64>(c.headerFrames, frames))
            << output.toStdString();
    }
}

// Two empty tracks give an AppError with the expected domain, code -205 and message. Both tracks
// stay, and no stereo, metadata or merged capture is left.
TEST_F(DamagedAudioTest, ARecordingWithoutAudioFramesIsAnErrorThatKeepsTheTracks)
{
    writeTrack(session.micCaptureURL, {});
    writeTrack(session.systemCaptureURL, {});
    const AppError e = finalizeFailure();
    EXPECT_EQ(e.domain(), "RecordingCoordinator");
    EXPECT_EQ(e.code(), -205);
    EXPECT_EQ(e.message(), "The recording holds no audio: both capture tracks are empty");
    EXPECT_TRUE(QFile::exists(session.micCaptureURL));
    EXPECT_TRUE(QFile::exists(session.systemCaptureURL));
    EXPECT_FALSE(QFile::exists(session.stereoURL));
    EXPECT_FALSE(QFile::exists(session.metadataURL));
    EXPECT_FALSE(QFile::exists(session.stereoCaptureURL)) << "the merge's output of nothing stays behind";

    // One empty source is no reason to lose the other: it just has no encode.
    clearSession();
    // With only the system track empty, finalize succeeds, encodes the mic and logs the skipped
    // system encode at INFO level.
    writeTrack(session.micCaptureURL, test::tone(440, 1.0, 48000));
    writeTrack(session.systemCaptureURL, {});
    test::LogRecorder log;
    RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, true);
    EXPECT_TRUE(QFile::exists(session.micRawURL));
    EXPECT_FALSE(QFile::exists(session.systemRawURL));
    EXPECT_TRUE(log.lines(QStringLiteral("recording")).contains("INFO: transcode system skipped: the track is empty."));
}

// Checks one good mono encode against altered expectations, and also checks a missing file, 5000
// 'x' bytes, the first 2000 bytes of the encode, and the source WAV itself. Expecting 1.04 s still
// passes because two AAC frames are 2 × 1024 / 48000 ≈ 0.0427 s, more than the 0.04 s gap.
TEST_F(DamagedAudioTest, EncodeVerificationNamesWhatDiffers)
{
    ASSERT_TRUE(test::writeWav(dir.filePath("mono.wav"), test::tone(440, 1.0, 48000), 1, 48000));
    AudioTranscoder::transcodeToAAC(dir.filePath("mono.wav"), dir.filePath("mono.m4a"), 128000);
    writeAll(dir.filePath("junk.m4a"), QByteArray(5000, 'x'));
    writeAll(dir.filePath("cut.m4a"), readFileBytes(dir.filePath("mono.m4a")).left(2000));
    const struct {
        const char* name;
        QString file;
        int channels;
        int rate;
        double seconds;
        const char* what; // empty: it matches
    } cases[] = {
        {"matches", dir.filePath("mono.m4a"), 1, 48000, 1.0, ""},
        {"within two AAC frames", dir.filePath("mono.m4a"), 1, 48000, 1.04, ""},
        {"channels", dir.filePath("mono.m4a"), 2, 48000, 1.0, "1 channels, expected 2"},
        {"rate", dir.filePath("mono.m4a"), 1, 44100, 1.0, "48000 Hz, expected 44100 Hz"},
        {"duration", dir.filePath("mono.m4a"), 1, 48000, 2.0, "lasts 1.000 s, expected 2.000 s"},
        {"missing", dir.filePath("none.m4a"), 1, 48000, 1.0, "cannot be opened"},
        {"not media", dir.filePath("junk.m4a"), 1, 48000, 1.0, "cannot be"},
        {"cut short", dir.filePath("cut.m4a"), 1, 48000, 1.0, "cannot be"},
        {"a track, not an encode", dir.filePath("mono.wav"), 1, 48000, 1.0, "not AAC"},
    };
    for (const auto& c : cases) {
        try {
            verifyEncodedAudio(c.file, c.channels, c.rate, c.seconds);
            // Reached only when nothing was thrown, so only a case with an empty `what` may get
            // here.
            EXPECT_STREQ(c.what, "") << c.name << ": passed";
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), "AudioTranscoder") << c.name;
            EXPECT_EQ(e.code(), -11) << c.name;
            EXPECT_TRUE(e.message().startsWith("Encoded audio does not match its source: ")) << c.name;
            // A throw on a case meant to pass fails here, with the message shown.
            EXPECT_NE(std::strlen(c.what), 0u) << c.name << ": " << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(QLatin1String(c.what))) << c.name << ": " << e.message().toStdString();
        }
    }
}

} // namespace
