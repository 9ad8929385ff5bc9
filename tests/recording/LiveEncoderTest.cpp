// The encodes made while recording, against what the finish makes from the
// same tracks afterwards, and the finish falling back to the tracks whenever
// the live encode cannot be trusted.
#include "AacProbe.h"
#include "common/LogRecorder.h"
#include "common/TestAudio.h"
#include "common/TestSupport.h"

#include "foundation/Clock.h"
#include "recording/CaptureProgress.h"
#include "recording/LiveEncoder.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/SessionRecovery.h"
#include "recording/StereoMerger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

using namespace kestrova;

namespace {

// Every frame count here is at 48000 frames a second, so the 100 ms blocks written by record are
// 4800 frames.
constexpr int rate = 48000;
using Source = RecordingCaptureSource;
using Output = LiveEncoder::Output;

// Writes the two tracks as the capture does, block by block, publishing what
// each has settled; `quiet` stretches are written late, as silence, and
// promised silent meanwhile up to two seconds behind the other track.
class TrackFeed {
public:
    // One writer per capture track at the session's capture paths; the progress object below is
    // the one each test hands to its LiveEncoder, so the encoder sees what the feed publishes.
    explicit TrackFeed(const RecordingSessionPaths& session)
        : mic(std::make_unique<MonoFileWriter>(session.micCaptureURL, rate))
        , system(std::make_unique<MonoFileWriter>(session.systemCaptureURL, rate))
    {
    }

    // After each append, the writer's total frame count is published as the source's written
    // position, so the progress always matches the file's length.
    void append(Source source, const std::vector<float>& samples)
    {
        MonoFileWriter& writer = source == Source::microphone ? *mic : *system;
        writer.append(samples);
        progress->setWritten(source, writer.framesWritten());
    }
    // `until` is a frame position: the source promises to hold nothing but silence up to it, even
    // though those frames are not yet in its file.
    void promiseSilence(Source source, qint64 until) { progress->setSilentUntil(source, until); }
    // Releases both writers; record calls this last, so the tracks are no longer being written
    // when a test inspects or copies them.
    void close()
    {
        mic.reset();
        system.reset();
    }

    std::shared_ptr<CaptureProgress> progress = std::make_shared<CaptureProgress>();
    std::unique_ptr<MonoFileWriter> mic;
    std::unique_ptr<MonoFileWriter> system;
};

// What one source plays: `tone` Hz from `from` to `to` seconds, silence
// before; the capture writes nothing of it before `writtenFrom` seconds (a
// quiet source, its silence written when its audio arrives), nothing after `to`.
struct Part {
    double tone = 0;
    double from = 0;
    double to = 0;
    // A value past the recording's length, such as 99, means the source is never written at all.
    double writtenFrom = 0;
};

// Builds frames [start, end) of what the part plays, at amplitude 0.5 inside [from, to) and zero
// elsewhere. For example, with from = 4.5 the first non-zero frame is 216000, so a late first
// write also fills the quiet stretch before it with zeros.
std::vector<float> segment(const Part& part, qint64 start, qint64 end)
{
    // An empty or reversed range yields no samples rather than a negative size.
    std::vector<float> samples(size_t(std::max<qint64>(0, end - start)), 0.0f);
    for (qint64 i = start; i < end; ++i) {
        const double t = double(i) / rate;
        if (t >= part.from && t < part.to)
            samples[size_t(i - start)] = float(0.5 * std::sin(2 * M_PI * part.tone * t));
    }
    return samples;
}

class LiveEncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        newSession("first");
    }

    // A session (and a place for its reference) of its own for each case.
    void newSession(const char* name)
    {
        // Each case gets its own folder; the session lives under "live" and finishedFromTracks
        // puts its reference under "reference", so neither overwrites the other.
        folder = dir.filePath(QString::fromUtf8(name));
        session = RecordingSessionPaths::make(folder + QStringLiteral("/live"), clock, QTimeZone::utc());
    }

    // Feeds both sources in 100 ms blocks until `seconds`, letting the live
    // encode take what is settled after each; `afterBlock` sees every step.
    void record(LiveEncoder* live, TrackFeed& feed, const Part& mic, const Part& system, double seconds,
                const std::function<void(double)>& afterBlock = {})
    {
        // A block is 4800 frames, and the loop writes whole blocks only; for 7 s that is 70 steps,
        // from 4800 to 336000.
        const qint64 block = rate / 10;
        const qint64 total = std::llround(seconds * rate);
        qint64 micAt = 0, systemAt = 0;
        for (qint64 now = block; now <= total; now += block) {
            // The tuples hold pointers, so writing through `at` moves the test's own micAt and
            // systemAt cursors between blocks.
            for (auto [part, at, source] : {std::tuple{&mic, &micAt, Source::microphone},
                                            std::tuple{&system, &systemAt, Source::system}}) {
                // Nothing is written past the part's end; for to = 4.3 writing stops at frame
                // 206400.
                const qint64 end = std::min(now, std::llround(part->to * rate));
                // A source counts as quiet while `now` is at or before writtenFrom, or once
                // nothing new is left to write. With writtenFrom = 4.5 the block ending at 4.5 s
                // is still quiet, and the block ending at 4.6 s writes frames 0 to 220800 in one
                // call.
                if (double(now) / rate <= part->writtenFrom || end <= *at) {
                    // Quiet: promised silent up to two seconds back, as the capture does.
                    if (now - 2 * rate > *at)
                        feed.promiseSilence(source, now - 2 * rate);
                    continue;
                }
                feed.append(source, segment(*part, *at, end));
                *at = end;
            }
            // A null encoder stands for a recording with nothing encoded live; the fallback case
            // uses this to leave the whole recording for the finish.
            if (live)
                live->encodeSettled();
            if (afterBlock)
                afterBlock(double(now) / rate);
        }
        feed.close();
    }

    // The same tracks finished the way a recording without a live encode is.
    RecordingSessionPaths finishedFromTracks()
    {
        // The reference copies the live session's tracks and finishes them with the raw per-source
        // files kept, giving the expected stereo, microphone and system outputs.
        const RecordingSessionPaths reference =
            RecordingSessionPaths::make(folder + QStringLiteral("/reference"), clock, QTimeZone::utc());
        EXPECT_TRUE(QFile::copy(session.micCaptureURL, reference.micCaptureURL));
        EXPECT_TRUE(QFile::copy(session.systemCaptureURL, reference.systemCaptureURL));
        RecordingFinalizer(clock).finalize(reference, RecordingStopReason::manual, true);
        return reference;
    }

    // With worker off and a batch of 48000 frames, the encoding in these tests runs in their own
    // encodeSettled and finish calls.
    static LiveEncoder::Options manualOptions()
    {
        LiveEncoder::Options options;
        options.worker = false;
        options.batchFrames = rate;
        return options;
    }

    std::pair<CaptureTrackLayout, CaptureTrackLayout> layouts() const
    {
        // Dereferences the inspection results without a check, so the tracks must already be
        // closed and readable.
        return {*inspectCaptureTrack(session.micCaptureURL), *inspectCaptureTrack(session.systemCaptureURL)};
    }

    QStringList partFiles() const
    {
        // Hidden files are listed too, and any *.part file in the artifacts directory counts as a
        // partial encode left behind.
        return QDir(session.artifactsDirectory).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir dir;
    QString folder;
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(QDateTime(QDate(2025, 1, 31), QTime(13, 5, 9), Qt::UTC));
    RecordingSessionPaths session;
};

// Same channels, same length to the frame, same audio within what AAC keeps.
::testing::AssertionResult sameAudio(const QString& actual, const QString& expected)
{
    const test::DecodedAudio a = test::decodeAudioFile(actual);
    const test::DecodedAudio e = test::decodeAudioFile(expected);
    if (!a.ok || !e.ok)
        return ::testing::AssertionFailure() << "cannot decode " << (a.ok ? expected : actual).toStdString();
    if (a.channels != e.channels || a.sampleRate != e.sampleRate)
        return ::testing::AssertionFailure() << a.channels << " channels at " << a.sampleRate << " Hz, expected "
                                             << e.channels << " at " << e.sampleRate;
    // Durations are compared exactly, so the live encode must match the reference's length to the
    // frame.
    if (a.durationSeconds != e.durationSeconds)
        return ::testing::AssertionFailure() << "lasts " << a.durationSeconds << " s, expected " << e.durationSeconds;
    for (int c = 0; c < a.channels; ++c) {
        const auto& x = a.channelSamples[size_t(c)];
        const auto& y = e.channelSamples[size_t(c)];
        if (x.size() != y.size())
            return ::testing::AssertionFailure() << "channel " << c << ": " << x.size() << " samples, expected " << y.size();
        double worst = 0;
        for (size_t i = 0; i < x.size(); ++i)
            worst = std::max(worst, double(std::fabs(x[i] - y[i])));
        if (worst > 1e-3)
            return ::testing::AssertionFailure() << "channel " << c << " differs by up to " << worst;
    }
    return ::testing::AssertionSuccess();
}

// Where a tone is heard in a channel: its first and last 100 ms windows, in seconds.
std::pair<double, double> heard(const std::vector<float>& channel, double tone)
{
    // The profile is indexed by 100 ms window. A window counts as heard at a level of 0.1 or more;
    // `first` is where the first heard window starts and `last` is where the last one ends. For
    // example, windows 45 to 59 give 4.5 and 6.0, and a tone never heard gives -1 for both.
    const std::vector<double> profile = test::toneProfile(channel, tone);
    double first = -1, last = -1;
    for (size_t i = 0; i < profile.size(); ++i) {
        if (profile[i] >= 0.1) {
            if (first < 0)
                first = double(i) / 10;
            last = double(i + 1) / 10;
        }
    }
    return {first, last};
}

TEST_F(LiveEncoderTest, EncodesWhatTheFinishMakesFromTheSameTracks)
{
    struct Case {
        const char* name;
        Part mic;
        Part system;
        double seconds;
    } cases[] = {
        {"the microphone runs longer", {440, 0, 7}, {1000, 0, 5}, 7},
        {"the system output runs longer", {440, 0, 4.3}, {1000, 0, 6.05}, 6.05},
        // Nothing plays until 4.5 s: its silence is written when its audio
        // arrives, and the paired encode goes on meanwhile.
        {"the system output is quiet, then loud", {440, 0, 8}, {1000, 4.5, 8, 4.5}, 8},
        {"the microphone is quiet from 2 s to the end", {440, 0, 2}, {1000, 0, 6}, 6},
        {"the system output never plays", {440, 0, 3.2}, {1000, 0, 0, 99}, 3.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newSession(c.name);
        TrackFeed feed(session);
        LiveEncoder live(session, feed.progress, manualOptions());
        // The stereo encode can only get past the shorter written track by relying on promised
        // silence, so this records whether that ever happened.
        bool pairedPastTheQuietTrack = false;
        record(&live, feed, c.mic, c.system, c.seconds, [&](double) {
            const auto mic = feed.progress->track(Source::microphone);
            const auto system = feed.progress->track(Source::system);
            // This check runs after every block, while the recording is still going.
            const qint64 paired = live.framesEncoded(Output::stereo);
            // Never past what both tracks have settled.
            ASSERT_LE(paired, std::min(mic.settled(), system.settled()));
            pairedPastTheQuietTrack |= paired > std::min(mic.written, system.written);
        });
        // Only the quiet-then-loud case qualifies; the never-played case has writtenFrom past the
        // recording's end.
        if (c.system.writtenFrom > 0 && c.system.writtenFrom < c.seconds) {
            EXPECT_TRUE(pairedPastTheQuietTrack) << "the paired encode waited for the quiet track";
        }
        const auto [micTrack, systemTrack] = layouts();
        const LiveEncoder::Finished finished = live.finish(micTrack, systemTrack);
        // The stereo output spans the longer track, with the shorter one's end filled in.
        EXPECT_EQ(finished.stereoFrames, std::max(micTrack.frames, systemTrack.frames));
        // At most the two seconds a quiet track is promised behind, and a batch.
        EXPECT_LE(finished.tailSeconds, 3.1) << "only the last seconds are left at finish";

        const RecordingSessionPaths reference = finishedFromTracks();
        EXPECT_TRUE(sameAudio(LiveEncoder::temporaryPath(session, Output::stereo), reference.stereoURL));
        EXPECT_TRUE(sameAudio(LiveEncoder::temporaryPath(session, Output::microphone), reference.micRawURL));
        // A system output exists only when the system track holds frames; otherwise the reference
        // finish also makes no system file.
        EXPECT_EQ(finished.system, systemTrack.frames > 0);
        if (finished.system) {
            EXPECT_TRUE(sameAudio(LiveEncoder::temporaryPath(session, Output::system), reference.systemRawURL));
        } else {
            EXPECT_FALSE(QFile::exists(reference.systemRawURL));
        }

        // And the audio is where it was played: microphone left, system right.
        const test::DecodedAudio stereo = test::decodeAudioFile(LiveEncoder::temporaryPath(session, Output::stereo));
        ASSERT_EQ(stereo.channels, 2);
        // The 0.11 s tolerance allows for one 100 ms profile window plus a margin.
        const auto [micFrom, micTo] = heard(stereo.channelSamples[0], c.mic.tone);
        EXPECT_NEAR(micFrom, c.mic.from, 0.11);
        EXPECT_NEAR(micTo, c.mic.to, 0.11);
        if (c.system.to > c.system.from) {
            const auto [systemFrom, systemTo] = heard(stereo.channelSamples[1], c.system.tone);
            EXPECT_NEAR(systemFrom, c.system.from, 0.11);
            EXPECT_NEAR(systemTo, c.system.to, 0.11);
        }
        // Each tone is checked against the other channel, so swapped channels fail even when both
        // timings match.
        EXPECT_LT(heard(stereo.channelSamples[0], c.system.tone).first, 0) << "system audio on the left";
        EXPECT_LT(heard(stereo.channelSamples[1], c.mic.tone).first, 0) << "microphone on the right";
    }
}

TEST_F(LiveEncoderTest, TheFinishUsesAHandedOverLiveEncode)
{
    // Runs once with the raw source files discarded and once with them kept, and both runs must
    // use the handed-over encode.
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "separate source files kept" : "only the stereo file kept");
        newSession(keep ? "kept" : "not kept");
        TrackFeed feed(session);
        auto live = std::make_shared<LiveEncoder>(session, feed.progress, manualOptions());
        record(live.get(), feed, {440, 0, 5}, {1000, 1, 4}, 5);
        // After the hand-over `live` is empty; the finalizer has to find the encode for this
        // session by itself.
        LiveEncoder::handOver(std::move(live));

        test::LogRecorder log;
        const LocalRecordingResult result = RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, keep);
        EXPECT_EQ(log.count(QStringLiteral("Live encode used for session ") + session.sessionName()), 1)
            << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.count(QStringLiteral("Live encode not used")), 0);
        // The finish's own lines are all there, in their order.
        const QStringList lines = log.lines(QStringLiteral("recording"));
        // Each step is searched for only after the previous match, so both a missing line and a
        // line out of order fail; the max keeps `at` from moving back after a miss.
        qsizetype at = -1;
        for (const char* step : {"Background finalize started", "merge completed in", "transcode mic completed in",
                                 "transcode system completed in", "transcode stereo completed in",
                                 "metadata completed in", "Background finalize completed"}) {
            const qsizetype found = lines.indexOf(QRegularExpression(QStringLiteral(".*") + QLatin1String(step) + ".*"), at + 1);
            EXPECT_GT(found, at) << step << "\n" << lines.join('\n').toStdString();
            at = std::max(at, found);
        }
        // 5.0 s is the microphone's length; the system plays only from 1 s to 4 s.
        EXPECT_DOUBLE_EQ(result.durationSeconds, 5.0);
        EXPECT_TRUE(QFile::exists(session.stereoURL));
        EXPECT_EQ(QFile::exists(session.micRawURL), keep);
        EXPECT_EQ(QFile::exists(session.systemRawURL), keep);
        EXPECT_TRUE(QFile::exists(session.metadataURL));
        for (const QString& gone : {session.micCaptureURL, session.systemCaptureURL, session.stereoCaptureURL})
            EXPECT_FALSE(QFile::exists(gone)) << gone.toStdString();
        EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(' ').toStdString();
        const test::DecodedAudio stereo = test::decodeAudioFile(session.stereoURL);
        ASSERT_EQ(stereo.channels, 2);
        // The system tone first heard at 1.0 s shows that the stereo file keeps the system's quiet
        // start.
        EXPECT_NEAR(heard(stereo.channelSamples[1], 1000).first, 1.0, 0.11);
    }
}

TEST_F(LiveEncoderTest, TheFinishFallsBackToTheTracksWhenTheLiveEncodeCannotBeUsed)
{
    struct Case {
        const char* name;
        const char* logged;
        // Set up the live encode's trouble; `finishing` turns true when the
        // recording has stopped.
        std::function<void(LiveEncoder::Options&, const bool& finishing)> options;
        bool encodeWhileRecording = true;
        // Done to the tracks once they are closed.
        std::function<void(const RecordingSessionPaths&)> afterRecording;
    };
    const Case cases[] = {
        {"the system encode fails while recording", "system encoder failed",
         [](LiveEncoder::Options& o, const bool&) {
             o.beforeWrite = [](Output output) {
                 if (output == Output::system)
                     throw std::runtime_error("system encoder failed");
             };
         },
         true, {}},
        {"the stereo encode fails at stop", "disk full",
         [](LiveEncoder::Options& o, const bool& finishing) {
             // The hook captures the loop's own `finishing` variable, which outlives both the
             // hand-over and the finish in the same iteration.
             o.beforeWrite = [&finishing](Output output) {
                 if (finishing && output == Output::stereo)
                     throw std::runtime_error("disk full");
             };
         },
         true, {}},
        {"the live encode fell behind", "of audio still to encode",
         [](LiveEncoder::Options& o, const bool&) { o.maxBehindSeconds = 1.0; }, false, {}},
        {"a track lost its end after it was encoded", "shorter than what was encoded",
         [](LiveEncoder::Options&, const bool&) {}, true,
         [](const RecordingSessionPaths& s) {
             const qint64 size = QFileInfo(s.micCaptureURL).size();
             // Cuts 4 × 48000 bytes off the end of the microphone track after the live encode has
             // already taken them.
             ASSERT_EQ(::truncate(QFile::encodeName(s.micCaptureURL).constData(), size - 4 * rate), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newSession(c.name);
        bool finishing = false;
        LiveEncoder::Options options = manualOptions();
        c.options(options, finishing);
        TrackFeed feed(session);
        auto live = std::make_shared<LiveEncoder>(session, feed.progress, options);
        // A null encoder here only skips encoding during the recording; the encoder object is
        // still handed over below.
        record(c.encodeWhileRecording ? live.get() : nullptr, feed, {440, 0, 5}, {1000, 1, 4}, 5);
        if (c.afterRecording)
            c.afterRecording(session);
        // The reference is built after the damage, so it shows what the finish should make from
        // the tracks as they now are.
        const RecordingSessionPaths reference = finishedFromTracks();
        // Flipped only now, so the stop-time failure cannot fire during the recording.
        finishing = true;
        LiveEncoder::handOver(std::move(live));

        test::LogRecorder log;
        RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, true);
        // Exactly one fallback line for this session must name the reason.
        const QStringList fellBack = log.linesContaining(QStringLiteral("Live encode not used for session ")
                                                         + session.sessionName());
        ASSERT_EQ(fellBack.size(), 1) << log.lines().join('\n').toStdString();
        EXPECT_TRUE(fellBack.first().contains(QLatin1String(c.logged))) << fellBack.first().toStdString();
        EXPECT_TRUE(fellBack.first().contains(QLatin1String("encoding from the capture tracks")));
        EXPECT_EQ(log.count(QStringLiteral("Live encode used")), 0);
        EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(' ').toStdString();
        EXPECT_TRUE(sameAudio(session.stereoURL, reference.stereoURL));
        EXPECT_TRUE(sameAudio(session.micRawURL, reference.micRawURL));
        EXPECT_TRUE(sameAudio(session.systemRawURL, reference.systemRawURL));
    }
}

TEST_F(LiveEncoderTest, PartialEncodesNeverOutliveTheirRecording)
{
    // A capture that goes away without a stop takes its partial encodes along.
    {
        TrackFeed feed(session);
        LiveEncoder live(session, feed.progress, manualOptions());
        record(&live, feed, {440, 0, 3}, {1000, 0, 3}, 3);
        // Three partial files exist while the encoder lives: microphone, system and stereo.
        EXPECT_EQ(partFiles().size(), 3) << partFiles().join(' ').toStdString();
    }
    // Leaving the block destroys the encoder without a stop, and its partial files must go with
    // it.
    EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(' ').toStdString();

    // What a killed application left is rebuilt from the tracks on recovery.
    for (Output output : {Output::microphone, Output::system, Output::stereo}) {
        QFile part(LiveEncoder::temporaryPath(session, output));
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        part.write("half an encode");
    }
    const std::optional<LocalRecordingResult> recovered = SessionRecovery::recoverSession(session.directory, true, clock);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_TRUE(partFiles().isEmpty()) << partFiles().join(' ').toStdString();
    // 3.0 s is the length of the recorded tracks, so the rebuilt outputs come from the tracks and
    // not from the fake partial files.
    EXPECT_DOUBLE_EQ(recovered->durationSeconds, 3.0);
    EXPECT_EQ(test::decodeAudioFile(session.stereoURL).channels, 2);

    // And a finish that was handed nothing ignores what another run left.
    const RecordingSessionPaths other =
        RecordingSessionPaths::make(dir.filePath(QStringLiteral("other")), clock, QTimeZone::utc());
    {
        TrackFeed feed(other);
        record(nullptr, feed, {440, 0, 2}, {1000, 0, 2}, 2);
    }
    // An empty stale stereo part for a session recorded without a live encoder; a finish that was
    // handed no encode must remove it.
    QFile stale(LiveEncoder::temporaryPath(other, Output::stereo));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    RecordingFinalizer(clock).finalize(other, RecordingStopReason::manual, false);
    EXPECT_FALSE(QFile::exists(LiveEncoder::temporaryPath(other, Output::stereo)));
}

TEST_F(LiveEncoderTest, TheCapturesLeaveAtOnceAndTheirSpaceIsFreedAfterwards)
{
    // Lists the removed-capture names that still exist for a session's three captures.
    const auto removedCaptures = [](const RecordingSessionPaths& s) {
        QStringList found;
        for (const QString& capture : {s.micCaptureURL, s.systemCaptureURL, s.stereoCaptureURL}) {
            if (QFileInfo::exists(RecordingFinalizer::removedCaptureName(capture)))
                found.append(RecordingFinalizer::removedCaptureName(capture));
        }
        return found;
    };
    const auto waitUntilNone = [&](const RecordingSessionPaths& s) {
        // Processes events for up to 10 s until none of those files is left.
        return test::processEventsUntil([&] { return removedCaptures(s).isEmpty(); }, 10000);
    };
    {
        TrackFeed feed(session);
        record(nullptr, feed, {440, 0, 2}, {1000, 0, 2}, 2);
    }
    RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, false);
    SessionRecovery::clearHandoffMarker(session.directory); // in the upload queue
    // The capture names are gone as soon as the finalizer returns, even though their space may
    // still be held under the removed names.
    for (const QString& capture : {session.micCaptureURL, session.systemCaptureURL, session.stereoCaptureURL})
        EXPECT_FALSE(QFileInfo::exists(capture)) << capture.toStdString();
    EXPECT_TRUE(waitUntilNone(session)) << removedCaptures(session).join(' ').toStdString();

    // What a process that stopped while deleting left goes at the next look
    // for unfinished recordings, which does not count it as one.
    for (const QString& capture : {session.micCaptureURL, session.systemCaptureURL}) {
        QFile left(RecordingFinalizer::removedCaptureName(capture));
        ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        left.write(QByteArray(4096, 'x'));
    }
    // Looking for unfinished recordings must neither report these files as a session nor leave
    // them behind.
    EXPECT_TRUE(SessionRecovery::findUnfinishedSessions(folder + QStringLiteral("/live")).isEmpty());
    EXPECT_TRUE(waitUntilNone(session)) << removedCaptures(session).join(' ').toStdString();
}

} // namespace
