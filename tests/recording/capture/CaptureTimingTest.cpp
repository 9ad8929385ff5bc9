#include "recording/capture/ScreenAudioRecorder.h"

#include "CaptureSessionTest.h"
#include "CaptureTimingSupport.h"
#include "PulseTestSupport.h"
#include "recording/RecordingTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/AppLogger.h"
#include "platform/linux/PulseConnection.h"
#include "recording/StereoMerger.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sndfile.h>

using namespace kestrova;

namespace {

using namespace kestrova::test;

class CaptureTimingTest : public test::CaptureSessionTest {};

TEST_F(CaptureTimingTest, BothTracksKeepTheRecordingsTimeThroughQuietStretchesAndStalls)
{
    // The microphone is one output's monitor with something playing there all
    // along; the system audio another output's monitor, which goes quiet.
    const QString micSink = test::uniqueDeviceName(QStringLiteral("timing_mic"));
    const QString systemSink = test::uniqueDeviceName(QStringLiteral("timing_system"));
    test::LoadedModule micModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + micSink});
    test::LoadedModule systemModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + systemSink});
    ASSERT_TRUE(micModule.isLoaded() && systemModule.isLoaded());

    std::shared_ptr<PulseConnection> connection = test::runTask(PulseConnection::connect(QStringLiteral("timing test")));
    BurstPlayer micPlayer(connection, micSink, 1000.0);
    BurstPlayer systemPlayer(connection, systemSink, 440.0);
    ASSERT_TRUE(test::processEventsUntil([&] { return micPlayer.isPlaying() && systemPlayer.isPlaying(); }, 5000));
    // A fresh output starts with a long buffer; let it settle to the players'.
    const auto settled = [](BurstPlayer& player) {
        const std::optional<double> latency = player.latency();
        return latency && *latency < 0.05;
    };
    ASSERT_TRUE(test::processEventsUntil([&] { return settled(micPlayer) && settled(systemPlayer); }, 8000));

    int systemActivity = 0, micActivity = 0;
    std::optional<TimePoint> firstMicActivity;
    ScreenAudioRecorder recorder(
        m_session, 48000.0, 1.0, 1.0, false, {},
        [&](RecordingCaptureSource source) {
            ++(source == RecordingCaptureSource::system ? systemActivity : micActivity);
            if (source == RecordingCaptureSource::microphone && !firstMicActivity)
                firstMicActivity = std::chrono::steady_clock::now();
        },
        {}, {systemSink, nullptr});
    const TimePoint startCalled = std::chrono::steady_clock::now();
    test::runTask(recorder.start(micSink + QStringLiteral(".monitor")));
    const TimePoint startReturned = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::processEventsUntil([&] { return systemActivity > 0 && micActivity > 0; }, 5000));

    const auto burstBoth = [&] {
        micPlayer.requestBurst();
        systemPlayer.requestBurst();
    };
    pause(300);
    burstBoth();
    pause(700);

    // The process stalls for a while (a busy machine): audio piles up at the
    // server and arrives late, all at once. That is no gap.
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                               QStringLiteral("sleep 0.4; kill -CONT %1").arg(::getpid())}));
    ::raise(SIGSTOP);
    pause(500);

    // The system output goes quiet for several seconds: its monitor delivers
    // nothing at all. (PipeWire keeps a recorded output running when asked to
    // suspend it, and loses the players' streams; there the stretch is only
    // quiet.)
    const auto info = test::pactl({QStringLiteral("info")});
    const bool onPipeWire = info && info->contains(QStringLiteral("on PipeWire"));
    const bool monitorStops = !onPipeWire;
    if (monitorStops) {
        ASSERT_TRUE(test::pactl({QStringLiteral("suspend-sink"), systemSink, QStringLiteral("1")}));
    }
    pause(4000);
    if (monitorStops) {
        ASSERT_TRUE(test::pactl({QStringLiteral("suspend-sink"), systemSink, QStringLiteral("0")}));
    }
    pause(300);
    burstBoth();
    pause(1000);
    burstBoth();
    pause(150);
    const TimePoint stopCalled = std::chrono::steady_clock::now();
    test::runTask(recorder.stop());
    const TimePoint stopReturned = std::chrono::steady_clock::now();

    const std::vector<TimePoint> micTimes = micPlayer.burstTimes();
    const std::vector<TimePoint> systemTimes = systemPlayer.burstTimes();
    ASSERT_EQ(micTimes.size(), 3u);
    ASSERT_EQ(systemTimes.size(), 3u);

    const QString stereo = m_dir.filePath(QStringLiteral("merged.wav"));
    const CaptureTracksMerge merge =
        StereoMerger::mergeCaptureTracks(m_session.micCaptureURL, m_session.systemCaptureURL, stereo, 48000);
    int channels = 0;
    const std::vector<double> left = burstStarts(readChannel(stereo, 0, &channels));
    const std::vector<double> right = burstStarts(readChannel(stereo, 1));
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(left.size(), 3u);
    ASSERT_EQ(right.size(), 3u);

    // Where the recording's clock starts lies between the call to start and its
    // return; where it ends, likewise around stop. On PipeWire the players'
    // bursts start, and are known to start, only as finely as its graph runs
    // (1024 frames).
    const double slack = 0.02 + (onPipeWire ? 1024.0 / 48000.0 : 0.0);
    for (size_t k = 0; k < 3; ++k) {
        const double playedApart = secondsBetween(systemTimes[k], micTimes[k]);
        EXPECT_LT(std::fabs(left[k] - right[k]), slack) << "burst " << k;
        EXPECT_LT(std::fabs((left[k] - right[k]) - playedApart), slack) << "burst " << k << " played " << playedApart << " apart";
        const struct {
            const char* channel;
            double at;
            TimePoint played;
        } channelsOfBurst[] = {{"left", left[k], micTimes[k]}, {"right", right[k], systemTimes[k]}};
        for (const auto& c : channelsOfBurst) {
            EXPECT_GT(c.at, secondsBetween(startReturned, c.played) - slack) << c.channel << " burst " << k;
            EXPECT_LT(c.at, secondsBetween(startCalled, c.played) + slack) << c.channel << " burst " << k;
        }
        EXPECT_NEAR(left[k] - left[0], secondsBetween(micTimes[0], micTimes[k]), slack) << "burst " << k;
        EXPECT_NEAR(right[k] - right[0], secondsBetween(systemTimes[0], systemTimes[k]), slack) << "burst " << k;
    }
    // As long as it ran, within 100 ms and one delivery (20 ms).
    const double duration = merge.info.durationSeconds;
    EXPECT_GT(duration, secondsBetween(startReturned, stopCalled) - 0.12);
    EXPECT_LT(duration, secondsBetween(startCalled, stopReturned) + 0.12);

    // The quiet stretch went into the system track as silence; the stall added
    // none to the microphone's. Each track's silence before its first audio is
    // left out: the streams open one after the other, and a new stream on
    // PipeWire may take a tenth of a second or more to deliver.
    const double micSilence = double(recorder.silenceFrames(RecordingCaptureSource::microphone)) / 48000.0;
    const double systemSilence = double(recorder.silenceFrames(RecordingCaptureSource::system)) / 48000.0;
    const double micLeading = double(recorder.leadingSilenceFrames(RecordingCaptureSource::microphone)) / 48000.0;
    const double systemLeading = double(recorder.leadingSilenceFrames(RecordingCaptureSource::system)) / 48000.0;
    const double micLater = micSilence - micLeading;
    const double systemLater = systemSilence - systemLeading;
    const auto serverView = [] {
        QString view;
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("info")},
              QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")},
              QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")},
              QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}})
            view += test::pactl(arguments).value_or(QStringLiteral("(pactl failed)")) + QLatin1Char('\n');
        return view.toStdString();
    };
    const std::string silences = QStringLiteral("silence (s) microphone %1 (%2 before its first audio), system %3 (%4)")
                                     .arg(micSilence)
                                     .arg(micLeading)
                                     .arg(systemSilence)
                                     .arg(systemLeading)
                                     .toStdString();
    EXPECT_GT(systemLater - micLater, monitorStops ? 3.9 : -0.1) << silences << "\n" << serverView();
    EXPECT_LT(systemLater - micLater, monitorStops ? 4.5 : 0.1) << silences << "\n" << serverView();
    // After its first audio, only what was still in flight at stop (on
    // PipeWire up to two more graph cycles of it); and that first audio came
    // no later than the recorder reported it.
    EXPECT_LT(micLater, 0.1 + (onPipeWire ? 2 * 1024.0 / 48000.0 : 0.0)) << silences << "\n" << serverView();
    EXPECT_LT(micLeading, secondsBetween(startCalled, *firstMicActivity)) << silences;
    EXPECT_EQ(recorder.holeSilenceFrames(), 0);
    const QRegularExpression stopLine(QStringLiteral(
        "The sound server reported gaps of 0\\.000s in the captured audio; written as silence\\. "
        "Silence written to keep the recording's time: microphone=([0-9.]+)s system=([0-9.]+)s"));
    QRegularExpressionMatch match;
    for (const QString& line : m_log->lines())
        if (const QRegularExpressionMatch m = stopLine.match(line); m.hasMatch())
            match = m;
    // Less than a tenth of a second in both is not worth a line.
    if (micSilence >= 0.1 || systemSilence >= 0.1) {
        ASSERT_TRUE(match.hasMatch()) << m_log->lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_NEAR(match.captured(1).toDouble(), micSilence, 0.001);
        EXPECT_NEAR(match.captured(2).toDouble(), systemSilence, 0.001);
    } else {
        EXPECT_FALSE(match.hasMatch());
    }
    fprintf(stderr, "bursts left/right (s): %.4f/%.4f %.4f/%.4f %.4f/%.4f; duration %.4f for %.4f..%.4f\n", left[0],
            right[0], left[1], right[1], left[2], right[2], duration, secondsBetween(startReturned, stopCalled),
            secondsBetween(startCalled, stopReturned));
}

} // namespace
