#include "recording/capture/ScreenAudioRecorder.h"

#include "CaptureSessionTest.h"
#include "CaptureTimingSupport.h"
#include "PulseTestSupport.h"
#include "common/TestSupport.h"
#include "platform/linux/PulseConnection.h"
#include "recording/StereoMerger.h"

#include <QDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

using namespace kestrova::test;

class CaptureFirstAudioTest : public test::CaptureSessionTest {};

TEST_F(CaptureFirstAudioTest, FirstAudioOfASourceQuietSinceTheStartLandsAtItsTime)
{
    // One output has something playing all along; nobody plays to the other
    // until a burst goes to both, about 1.4 s in, then another a second later.
    // Whichever side was quiet, each burst lands at the same moment in both
    // channels. The bursts come from one player on an output that feeds both
    // recorded outputs, so both get each burst at the same moment of the
    // server's own clock: the channels are compared with each other, not with
    // a player's report of when it played (which on some servers is tens of
    // milliseconds off).
    struct Case {
        const char* name;
        RecordingCaptureSource quiet;
    };
    for (const Case& c : {Case{"system output quiet since the start", RecordingCaptureSource::system},
                          Case{"microphone quiet since the start", RecordingCaptureSource::microphone}}) {
        SCOPED_TRACE(c.name);
        const bool micQuiet = c.quiet == RecordingCaptureSource::microphone;
        const QString folder = m_dir.filePath(micQuiet ? QStringLiteral("quiet-mic") : QStringLiteral("quiet-system"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const RecordingSessionPaths session = RecordingSessionPaths::make(folder);
        const CombinedOutputs outputs(QStringLiteral("quiet"));
        ASSERT_TRUE(outputs.isLoaded());
        const QString& micSink = outputs.micSink;
        const QString& systemSink = outputs.systemSink;

        std::shared_ptr<PulseConnection> connection =
            test::runTask(PulseConnection::connect(QStringLiteral("first audio test")));
        BurstPlayer busy(connection, micQuiet ? systemSink : micSink, 440.0);
        BurstPlayer both(connection, outputs.bothSink, 1000.0, true);
        ASSERT_TRUE(test::processEventsUntil([&] { return busy.isPlaying() && both.isPlaying(); }, 10000))
            << serverView(*m_log);
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                const std::optional<double> latency = busy.latency();
                return latency && *latency < 0.05;
            },
            10000))
            << serverView(*m_log);

        int busyActivity = 0;
        const RecordingCaptureSource busySource =
            micQuiet ? RecordingCaptureSource::system : RecordingCaptureSource::microphone;
        // Bursts the recorder has taken in, per channel, from its level meters.
        LoudnessCounter micBursts, systemBursts;
        ScreenAudioRecorder recorder(
            session, 48000.0, 1.0, 1.0, false,
            [&](float micLevel, float systemLevel, float, float) {
                micBursts.note(micLevel);
                systemBursts.note(systemLevel);
            },
            [&](RecordingCaptureSource source) { busyActivity += source == busySource ? 1 : 0; }, {},
            {systemSink, nullptr});
        const TimePoint startCalled = std::chrono::steady_clock::now();
        test::runTask(recorder.start(micSink + QStringLiteral(".monitor")));
        const TimePoint startReturned = std::chrono::steady_clock::now();
        // (A fresh output's monitor may deliver only after a while.)
        ASSERT_TRUE(test::processEventsUntil([&] { return busyActivity > 0; }, 10000)) << serverView(*m_log);
        const double busyFrom = secondsBetween(startReturned, std::chrono::steady_clock::now());
        pause(int(1000 * std::max(0.5, 1.4 - busyFrom)));

        const TimePoint firstAsked = std::chrono::steady_clock::now();
        both.startPlayingWithBurst();
        pause(1000);
        both.requestBurst();
        // Until the recorder has taken in the second burst on both sides, as its
        // meters show; audio handed on in a rush after a stall can hide the
        // rise from them, so at most until a second after it played.
        test::processEventsUntil(
            [&] {
                const std::vector<TimePoint> played = both.burstTimes();
                return (micBursts.count() >= 2 && systemBursts.count() >= 2)
                    || (played.size() == 2 && std::chrono::steady_clock::now() > played[1] + std::chrono::seconds(1));
            },
            10000);
        test::runTask(recorder.stop());

        const QString stereo = folder + QStringLiteral("/merged.wav");
        StereoMerger::mergeCaptureTracks(session.micCaptureURL, session.systemCaptureURL, stereo, 48000);
        const std::vector<double> left = burstStarts(readChannel(stereo, 0));
        const std::vector<double> right = burstStarts(readChannel(stereo, 1));
        const std::vector<TimePoint> played = both.burstTimes();
        const auto positions = [&] {
            QString text = QStringLiteral("bursts played at");
            for (const TimePoint& at : played)
                text += QString::asprintf(" %.4f", secondsBetween(startReturned, at));
            text += QStringLiteral(" s after start; left at");
            for (const double at : left)
                text += QString::asprintf(" %.4f", at);
            text += QStringLiteral(", right at");
            for (const double at : right)
                text += QString::asprintf(" %.4f", at);
            text += QString::asprintf("; silence before the first audio: microphone %.4f s, system %.4f s",
                                      double(recorder.leadingSilenceFrames(RecordingCaptureSource::microphone)) / 48000,
                                      double(recorder.leadingSilenceFrames(RecordingCaptureSource::system)) / 48000);
            return text.toStdString();
        };
        ASSERT_EQ(left.size(), 2u) << positions() << "\n" << serverView(*m_log);
        ASSERT_EQ(right.size(), 2u) << positions() << "\n" << serverView(*m_log);
        for (size_t k = 0; k < 2; ++k)
            EXPECT_LT(std::fabs(left[k] - right[k]), 0.02)
                << "burst " << k << ": " << positions() << "\n"
                << serverView(*m_log);
        // And in the recording no earlier than it was asked for (the recording's
        // clock starts while start() runs), nor seconds later: within the
        // half second an output feeding two others may take to start.
        for (const double at : {left[0], right[0]}) {
            EXPECT_GT(at, secondsBetween(startReturned, firstAsked) - 0.02) << positions();
            EXPECT_LT(at, secondsBetween(startCalled, firstAsked) + 0.5) << positions();
        }
        fprintf(stderr, "%s: busy side delivering after %.3f s; %s\n", c.name, busyFrom, positions().c_str());
    }
}

} // namespace
