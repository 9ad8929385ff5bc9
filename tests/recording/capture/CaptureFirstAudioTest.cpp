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

TEST_F(CaptureTimingTest, FirstAudioOfASourceQuietSinceTheStartLandsAtItsTime)
{
    // One output has something playing all along; the other nobody plays to
    // until a burst goes to both, a second and a half in, then another a
    // second later. Whichever side was quiet, the bursts land together.
    struct Case {
        const char* name;
        bool micQuiet;
    };
    for (const Case& c : {Case{"system output quiet since the start", false},
                          Case{"microphone quiet since the start", true}}) {
        SCOPED_TRACE(c.name);
        const QString folder = m_dir.filePath(c.micQuiet ? QStringLiteral("quiet-mic") : QStringLiteral("quiet-system"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const RecordingSessionPaths session = RecordingSessionPaths::make(folder);
        const QString micSink = test::uniqueDeviceName(QStringLiteral("quiet_mic"));
        const QString systemSink = test::uniqueDeviceName(QStringLiteral("quiet_system"));
        test::LoadedModule micModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + micSink});
        test::LoadedModule systemModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + systemSink});
        ASSERT_TRUE(micModule.isLoaded() && systemModule.isLoaded());

        std::shared_ptr<PulseConnection> connection =
            test::runTask(PulseConnection::connect(QStringLiteral("timing test")));
        BurstPlayer micPlayer(connection, micSink, 1000.0, c.micQuiet);
        BurstPlayer systemPlayer(connection, systemSink, 440.0, !c.micQuiet);
        BurstPlayer& busy = c.micQuiet ? systemPlayer : micPlayer;
        BurstPlayer& quiet = c.micQuiet ? micPlayer : systemPlayer;
        ASSERT_TRUE(test::processEventsUntil([&] { return micPlayer.isPlaying() && systemPlayer.isPlaying(); }, 5000));
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                const std::optional<double> latency = busy.latency();
                return latency && *latency < 0.05;
            },
            8000));

        int busyActivity = 0;
        const RecordingCaptureSource busySource =
            c.micQuiet ? RecordingCaptureSource::system : RecordingCaptureSource::microphone;
        ScreenAudioRecorder recorder(
            session, 48000.0, 1.0, 1.0, false, {},
            [&](RecordingCaptureSource source) { busyActivity += source == busySource ? 1 : 0; }, {},
            {systemSink, nullptr});
        const TimePoint startCalled = std::chrono::steady_clock::now();
        test::runTask(recorder.start(micSink + QStringLiteral(".monitor")));
        const TimePoint startReturned = std::chrono::steady_clock::now();
        ASSERT_TRUE(test::processEventsUntil([&] { return busyActivity > 0; }, 5000));
        const double busyFrom = secondsBetween(startReturned, std::chrono::steady_clock::now());
        // (A fresh output's monitor may deliver only after a while.)
        pause(int(1000 * std::max(0.5, 1.4 - busyFrom)));

        busy.requestBurst();
        quiet.startPlayingWithBurst();
        pause(1000);
        busy.requestBurst();
        quiet.requestBurst();
        pause(300);
        test::runTask(recorder.stop());

        const std::vector<TimePoint> micTimes = micPlayer.burstTimes();
        const std::vector<TimePoint> systemTimes = systemPlayer.burstTimes();
        ASSERT_EQ(micTimes.size(), 2u);
        ASSERT_EQ(systemTimes.size(), 2u);
        const QString stereo = folder + QStringLiteral("/merged.wav");
        StereoMerger::mergeCaptureTracks(session.micCaptureURL, session.systemCaptureURL, stereo, 48000);
        const std::vector<double> left = burstStarts(readChannel(stereo, 0));
        const std::vector<double> right = burstStarts(readChannel(stereo, 1));
        const auto serverView = [] {
            QString view;
            for (const QStringList& arguments : {QStringList{QStringLiteral("info")},
                                                 QStringList{QStringLiteral("list"), QStringLiteral("short"),
                                                             QStringLiteral("sinks")},
                                                 QStringList{QStringLiteral("list"), QStringLiteral("short"),
                                                             QStringLiteral("source-outputs")}})
                view += test::pactl(arguments).value_or(QStringLiteral("(pactl failed)")) + QLatin1Char('\n');
            return view.toStdString();
        };
        ASSERT_EQ(left.size(), 2u) << serverView();
        ASSERT_EQ(right.size(), 2u) << serverView();

        const auto info = test::pactl({QStringLiteral("info")});
        const bool onPipeWire = info && info->contains(QStringLiteral("on PipeWire"));
        const double slack = 0.02 + (onPipeWire ? 1024.0 / 48000.0 : 0.0);
        for (size_t k = 0; k < 2; ++k) {
            const double playedApart = secondsBetween(systemTimes[k], micTimes[k]);
            EXPECT_LT(std::fabs((left[k] - right[k]) - playedApart), slack)
                << "burst " << k << " at " << left[k] << "/" << right[k] << ", played " << playedApart << " apart";
            const struct {
                const char* channel;
                double at;
                TimePoint played;
            } channelsOfBurst[] = {{"left", left[k], micTimes[k]}, {"right", right[k], systemTimes[k]}};
            for (const auto& b : channelsOfBurst) {
                EXPECT_GT(b.at, secondsBetween(startReturned, b.played) - slack) << b.channel << " burst " << k;
                EXPECT_LT(b.at, secondsBetween(startCalled, b.played) + slack) << b.channel << " burst " << k;
            }
        }
        fprintf(stderr, "%s: busy side delivering after %.3f s; bursts left/right (s): %.4f/%.4f %.4f/%.4f, played at %.4f/%.4f\n",
                c.name, busyFrom, left[0], right[0], left[1], right[1], secondsBetween(startReturned, micTimes[0]),
                secondsBetween(startReturned, systemTimes[0]));
    }
}

} // namespace
