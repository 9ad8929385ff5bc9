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
    // The microphone is one output's monitor, the system audio another's,
    // which goes quiet for a while. One player feeds both through a combine
    // output, so each burst reaches both at the same moment of the server's
    // clock: the channels are compared with each other, and the spacing of the
    // bursts is known from the player's stream, not from its timing reports
    // (on some servers and under load tens of milliseconds off). Its buffer
    // outlasts the stall below, so it keeps playing through it.
    const CombinedOutputs outputs(QStringLiteral("timing"), {QStringLiteral("adjust_time=0")});
    ASSERT_TRUE(outputs.isLoaded());
    const QString& micSink = outputs.micSink;
    const QString& systemSink = outputs.systemSink;

    std::shared_ptr<PulseConnection> connection = test::runTask(PulseConnection::connect(QStringLiteral("timing test")));
    constexpr double playerBuffer = 2.0;
    BurstPlayer player(connection, outputs.bothSink, 1000.0, false, playerBuffer);
    ASSERT_TRUE(test::processEventsUntil([&] { return player.isPlaying(); }, 10000)) << serverView(*m_log);
    // Until the player's buffer is full (its bursts are then that far off).
    ASSERT_TRUE(test::processEventsUntil(
        [&] {
            const std::optional<double> latency = player.latency();
            return latency && *latency > playerBuffer / 2;
        },
        10000))
        << serverView(*m_log);

    int systemActivity = 0, micActivity = 0;
    std::optional<TimePoint> firstMicActivity;
    // Bursts the recorder has taken in, per channel, from its level meters.
    LoudnessCounter micBursts, systemBursts;
    ScreenAudioRecorder recorder(
        m_session, 48000.0, 1.0, 1.0, false,
        [&](float micLevel, float systemLevel, float, float) {
            micBursts.note(micLevel);
            systemBursts.note(systemLevel);
        },
        [&](RecordingCaptureSource source) {
            ++(source == RecordingCaptureSource::system ? systemActivity : micActivity);
            if (source == RecordingCaptureSource::microphone && !firstMicActivity)
                firstMicActivity = std::chrono::steady_clock::now();
        },
        {}, {systemSink, nullptr});
    const TimePoint startCalled = std::chrono::steady_clock::now();
    test::runTask(recorder.start(micSink + QStringLiteral(".monitor")));
    const TimePoint startReturned = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::processEventsUntil([&] { return systemActivity > 0 && micActivity > 0; }, 10000))
        << serverView(*m_log);

    // Until the recorder has taken in the player's last burst on both sides,
    // as its meters show; audio handed on in a rush after a stall can hide
    // the rise from them, so at most until a second after it played.
    const auto waitUntilRecorded = [&](int bursts) {
        test::processEventsUntil(
            [&] {
                const std::vector<TimePoint> played = player.burstTimes();
                return (micBursts.count() >= bursts && systemBursts.count() >= bursts)
                    || (int(played.size()) == bursts
                        && std::chrono::steady_clock::now() > played.back() + std::chrono::seconds(1));
            },
            15000);
    };
    pause(300);
    const TimePoint firstAsked = std::chrono::steady_clock::now();
    player.requestBurst();
    waitUntilRecorded(1);
    const int underflowsBefore = player.underflows();

    // The process stalls for a while (a busy machine): audio piles up at the
    // server and arrives late, all at once. That is no gap.
    ASSERT_TRUE(QProcess::startDetached(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                               QStringLiteral("sleep 0.4; kill -CONT %1").arg(::getpid())}));
    ::raise(SIGSTOP);
    pause(500);

    // The system output goes quiet for several seconds: its monitor delivers
    // nothing at all. (PipeWire keeps a recorded output running when asked to
    // suspend it, and loses the streams playing to it; there the stretch is
    // only quiet.)
    const bool onPipeWire = test::serverIsPipeWire();
    const bool monitorStops = !onPipeWire;
    // How long it stayed quiet lies between the calls' returns and their
    // starts (a loaded machine takes a while to run them).
    const TimePoint suspendCalled = std::chrono::steady_clock::now();
    if (monitorStops) {
        ASSERT_TRUE(test::pactl({QStringLiteral("suspend-sink"), systemSink, QStringLiteral("1")}));
    }
    const TimePoint suspendReturned = std::chrono::steady_clock::now();
    pause(4000);
    const TimePoint resumeCalled = std::chrono::steady_clock::now();
    if (monitorStops) {
        ASSERT_TRUE(test::pactl({QStringLiteral("suspend-sink"), systemSink, QStringLiteral("0")}));
    }
    const TimePoint resumeReturned = std::chrono::steady_clock::now();
    pause(300);
    player.requestBurst();
    pause(1000);
    player.requestBurst();
    waitUntilRecorded(3);
    const TimePoint stopCalled = std::chrono::steady_clock::now();
    test::runTask(recorder.stop());
    const TimePoint stopReturned = std::chrono::steady_clock::now();

    const std::vector<TimePoint> played = player.burstTimes();
    const std::vector<double> positions = player.burstPositions();
    ASSERT_EQ(played.size(), 3u);
    ASSERT_EQ(positions.size(), 3u);

    const QString stereo = m_dir.filePath(QStringLiteral("merged.wav"));
    const CaptureTracksMerge merge =
        StereoMerger::mergeCaptureTracks(m_session.micCaptureURL, m_session.systemCaptureURL, stereo, 48000);
    int channels = 0;
    const std::vector<double> left = burstStarts(readChannel(stereo, 0, &channels));
    const std::vector<double> right = burstStarts(readChannel(stereo, 1));
    const int underflows = player.underflows() - underflowsBefore;
    const auto where = [&] {
        QString text = QStringLiteral("bursts played at");
        for (const TimePoint& at : played)
            text += QString::asprintf(" %.4f", secondsBetween(startReturned, at));
        text += QStringLiteral(" s after start, at");
        for (const double at : positions)
            text += QString::asprintf(" %.4f", at);
        text += QString::asprintf(" s of the player's stream (%d underflows since the first); left at", underflows);
        for (const double at : left)
            text += QString::asprintf(" %.4f", at);
        text += QStringLiteral(", right at");
        for (const double at : right)
            text += QString::asprintf(" %.4f", at);
        return text.toStdString();
    };
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(left.size(), 3u) << where() << "\n" << serverView(*m_log);
    ASSERT_EQ(right.size(), 3u) << where() << "\n" << serverView(*m_log);

    // Each burst at the same moment in both channels, and as far from the
    // first as the player's stream put it. An output of the combine that was
    // suspended is fed again with its own new latency, and the other output's
    // may change with it (seen up to about 20 ms), so bursts after that are
    // held to a looser bound. On PipeWire a channel can also move by a graph
    // cycle (1024 frames) when the graph runs late: both alike, or once in 26
    // runs one channel alone (21.4 ms off the other). There the bound is a
    // cycle looser.
    const double slack = 0.02 + (onPipeWire ? 1024.0 / 48000.0 : 0.0);
    const double slackAfterQuiet = slack + (monitorStops ? 0.025 : 0.0);
    for (size_t k = 0; k < 3; ++k) {
        const double s = k == 0 ? slack : slackAfterQuiet;
        EXPECT_LT(std::fabs(left[k] - right[k]), s) << "burst " << k << ": " << where();
        EXPECT_NEAR(left[k] - left[0], positions[k] - positions[0], s) << "burst " << k << ": " << where();
        EXPECT_NEAR(right[k] - right[0], positions[k] - positions[0], s) << "burst " << k << ": " << where();
    }
    // The recording's clock starts while start() runs, so the first burst
    // lands no earlier than it was asked for, nor later than the player's
    // buffer and the half second an output feeding two others may take.
    for (const double at : {left[0], right[0]}) {
        EXPECT_GT(at, secondsBetween(startReturned, firstAsked) - slack) << where();
        EXPECT_LT(at, secondsBetween(startCalled, firstAsked) + playerBuffer + 0.5) << where();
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
    const std::string silences = QStringLiteral("silence (s) microphone %1 (%2 before its first audio), system %3 (%4)")
                                     .arg(micSilence)
                                     .arg(micLeading)
                                     .arg(systemSilence)
                                     .arg(systemLeading)
                                     .toStdString();
    const double quietAtLeast = monitorStops ? secondsBetween(suspendReturned, resumeCalled) : 0.0;
    const double quietAtMost = monitorStops ? secondsBetween(suspendCalled, resumeReturned) : 0.0;
    EXPECT_GT(systemLater - micLater, quietAtLeast - 0.1)
        << silences << "; quiet for " << quietAtLeast << ".." << quietAtMost << " s\n"
        << serverView(*m_log);
    EXPECT_LT(systemLater - micLater, quietAtMost + (monitorStops ? 0.5 : 0.1))
        << silences << "; quiet for " << quietAtLeast << ".." << quietAtMost << " s\n"
        << serverView(*m_log);
    // After its first audio, only what was still in flight at stop (on
    // PipeWire up to two more graph cycles of it); and that first audio came
    // no later than the recorder reported it.
    EXPECT_LT(micLater, 0.1 + (onPipeWire ? 2 * 1024.0 / 48000.0 : 0.0)) << silences << "\n" << serverView(*m_log);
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
    fprintf(stderr, "%s; duration %.4f for %.4f..%.4f\n", where().c_str(), duration,
            secondsBetween(startReturned, stopCalled), secondsBetween(startCalled, stopReturned));
}

} // namespace
