/*
 * Drives ScreenAudioRecorder against a running PulseAudio or PipeWire server, and also with
 * buffers handed to it directly, then reads the finished track files back with libsndfile. The
 * fixture builds each recorder with callbacks that store level reports, per-source activity and
 * interruption messages in an Events value. It also counts any callback that ran off the
 * application's main thread. Server tests load null sinks and pipe sources as modules, play a 440
 * Hz tone with paplay and write a 1000 Hz tone into the pipe. They check each track's format,
 * which tone it holds, how the tracks stay aligned across output switches and holes, and that
 * failures are reported once. Several tests post work on the recorder's processing queue so it
 * runs in order before stop, or on that queue's thread.
 */
#include "recording/capture/ScreenAudioRecorder.h"

#include "CaptureSessionTest.h"
#include "PulseTestSupport.h"
#include "common/TestSupport.h"
#include "foundation/AppLogger.h"
#include "platform/linux/SoundServerError.h"
#include "recording/capture/DefaultRecorderFactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <sndfile.h>
#include <sys/resource.h>

using namespace kestrova;
using namespace std::chrono_literals;

namespace {

// What readTrack returns: the header fields and every sample as interleaved floats. The fields
// stay zero and the samples empty when the file cannot be opened, so a caller's size checks fail
// instead of crashing.
struct Track {
    int sampleRate = 0;
    int channels = 0;
    // libsndfile's format word; the tests mask it with SF_FORMAT_SUBMASK to check the sample
    // encoding alone.
    int format = 0;
    std::vector<float> samples;
};

Track readTrack(const QString& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_READ, &info);
    Track track;
    if (!file)
        return track;
    track.sampleRate = info.samplerate;
    track.channels = info.channels;
    track.format = info.format;
    // sf_readf_float counts frames, not samples, so the buffer needs frames times channels floats;
    // one second of stereo at 48 kHz is 96000.
    track.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(file, track.samples.data(), info.frames);
    sf_close(file);
    return track;
}

// The samples of a track after its first non-silent one: the part a tone is in.
std::vector<float> audiblePart(const std::vector<float>& samples)
{
    // Anything at or below 0.01 counts as noise floor. If no sample rises above it, first is end()
    // and the result is empty.
    auto first = std::find_if(samples.begin(), samples.end(), [](float v) { return std::fabs(v) > 0.01f; });
    return std::vector<float>(first, samples.end());
}

// The level reports as "mic/system" pairs, for a failure's message.
std::string levelSeries(const std::vector<std::array<float, 4>>& levels)
{
    std::string series;
    for (const auto& level : levels)
        series += QStringLiteral("%1/%2 ").arg(level[0], 0, 'f', 2).arg(level[1], 0, 'f', 2).toStdString();
    return series;
}

// What the recorder's callbacks leave behind. A test assigns Events{} to drop whatever was
// reported before a point it cares about.
struct Events {
    int levelCalls = 0;
    // Callbacks that ran on a thread other than the application's; every test that checks this
    // expects zero.
    int offMainThread = 0;
    // One entry per level report, in the callback's argument order: mic level, system level, mic
    // gain, system gain.
    std::vector<std::array<float, 4>> levels;
    // Each activity report's source with the wall-clock milliseconds at which it arrived.
    std::vector<std::pair<RecordingCaptureSource, qint64>> activity;
    QStringList interruptions;

    int activityOf(RecordingCaptureSource source) const
    {
        // The number of activity reports from one source, whenever they came.
        return int(std::count_if(activity.begin(), activity.end(), [&](const auto& a) { return a.first == source; }));
    }
};

class ScreenAudioRecorderTest : public test::CaptureSessionTest {
protected:

    std::unique_ptr<ScreenAudioRecorder> makeRecorder(ScreenAudioRecorder::Options options = {},
                                                      double micGain = 1.0, double systemGain = 1.0,
                                                      bool autoLevel = false)
    {
        // The thread of the QCoreApplication instance, against which every callback is checked.
        QThread* mainThread = QCoreApplication::instance()->thread();
        Events* events = &m_events;
        // onMain only counts a callback that ran on the wrong thread; the callback still records
        // its report.
        auto onMain = [events, mainThread] {
            if (QThread::currentThread() != mainThread)
                ++events->offMainThread;
        };
        // The callbacks capture a pointer to the fixture's m_events rather than the recorder. The
        // final level report may arrive after the recorder is destroyed, and m_events outlives it.
        return std::make_unique<ScreenAudioRecorder>(
            m_session, 48000.0, micGain, systemGain, autoLevel,
            [events, onMain](float mic, float system, float micGain, float systemGain) {
                onMain();
                ++events->levelCalls;
                events->levels.push_back({mic, system, micGain, systemGain});
            },
            [events, onMain](RecordingCaptureSource source) {
                onMain();
                events->activity.emplace_back(source, QDateTime::currentMSecsSinceEpoch());
            },
            [events, onMain](const QString& message) {
                onMain();
                events->interruptions.append(message);
            },
            std::move(options));
    }

    // A pipe source of our own, so tests do not disturb the shared test_mic.
    struct PrivateMic {
        QString name;
        QString fifo;
        std::unique_ptr<test::LoadedModule> module;
    };
    PrivateMic loadPrivateMic()
    {
        // The device name is unique, so runs that load their own pipe source do not collide. The
        // fifo lives in the test's temporary directory. The source reads mono s16le at 48 kHz from
        // it, and test::FifoFeeder writes the tone into it. Callers must check isLoaded before
        // use.
        PrivateMic mic;
        mic.name = test::uniqueDeviceName(QStringLiteral("capture_test_mic"));
        mic.fifo = m_dir.filePath(mic.name + QStringLiteral(".fifo"));
        mic.module = std::make_unique<test::LoadedModule>(
            QStringLiteral("module-pipe-source"),
            QStringList{QStringLiteral("source_name=") + mic.name, QStringLiteral("file=") + mic.fifo,
                        QStringLiteral("format=s16le"), QStringLiteral("rate=48000"), QStringLiteral("channels=1")});
        return mic;
    }

    Events m_events;
};

TEST_F(ScreenAudioRecorderTest, RecordsEachSourceIntoItsOwnTrack)
{
    // An output of the test's own, so the system track hears only the tone played to it.
    const QString sink = test::uniqueDeviceName(QStringLiteral("capture_test_sink"));
    test::LoadedModule sinkModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + sink});
    ASSERT_TRUE(sinkModule.isLoaded());
    PrivateMic mic = loadPrivateMic();
    ASSERT_TRUE(mic.module->isLoaded());

    // The first option names the output whose monitor is recorded, as the systemSourceName check
    // below shows.
    auto recorder = makeRecorder({sink, nullptr});
    test::runTask(recorder->start(mic.name));
    EXPECT_EQ(recorder->microphoneSourceName(), mic.name);
    EXPECT_EQ(recorder->systemSourceName(), sink + QStringLiteral(".monitor"));

    // A fresh null sink renders its first block late; play once its monitor runs.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return m_events.activityOf(RecordingCaptureSource::system) > 0; }, 5000));
    // Drops the reports made while the monitor was starting, so the counts below cover only the
    // stretch timed from `started`.
    m_events = Events{};
    const qint64 started = QDateTime::currentMSecsSinceEpoch();

    const QString toneFile = m_dir.filePath(QStringLiteral("tone440.wav"));
    ASSERT_TRUE(test::writeToneWav(toneFile, 440.0, 6.0));
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"), sink, toneFile});
    // The microphone gets 1000 Hz and the output 440 Hz. The different tones let each track be
    // checked to hold its own source and not the other.
    test::FifoFeeder feeder(mic.fifo, 1000.0);

    // The condition is never true, so this always runs the event loop for the full 3 seconds.
    test::processEventsUntil([] { return false; }, 3000);
    EXPECT_EQ(recorder->overflowCount(), 0);
    // Taken while the streams run, for the message of a track that stayed silent.
    const std::string whileRecording = test::serverView(*m_log);
    test::runTask(recorder->stop());
    // Seconds from the reset to stop's return: the base for the rate limits checked below.
    const double seconds = double(QDateTime::currentMSecsSinceEpoch() - started) / 1000.0;
    const std::string fed = "feeder " + std::string(feeder.opened() ? "opened" : "never opened") + " the pipe, wrote "
        + std::to_string(feeder.bytesWritten()) + " bytes";
    feeder.stop();
    player.kill();
    player.waitForFinished();

    const Track system = readTrack(m_session.systemCaptureURL);
    const Track micTrack = readTrack(m_session.micCaptureURL);
    for (const Track* track : {&system, &micTrack}) {
        EXPECT_EQ(track->sampleRate, 48000);
        EXPECT_EQ(track->channels, 1);
        EXPECT_EQ(track->format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    }
    const std::vector<float> systemAudio = audiblePart(system.samples);
    const std::vector<float> micAudio = audiblePart(micTrack.samples);
    // More than two seconds of audible audio out of roughly three recorded.
    ASSERT_GT(systemAudio.size(), 48000u * 2)
        << "system track holds " << system.samples.size() << " samples\n" << whileRecording;
    ASSERT_GT(micAudio.size(), 48000u * 2)
        << "mic track holds " << micTrack.samples.size() << " samples; " << fed << "\n" << whileRecording;
    // The 440 Hz power must exceed a hundred times the 1000 Hz power, so the system track holds
    // the player's tone and not the microphone's.
    EXPECT_GT(test::tonePower(systemAudio, 440, 48000), 100 * test::tonePower(systemAudio, 1000, 48000));
    EXPECT_GT(test::tonePower(micAudio, 1000, 48000), 100 * test::tonePower(micAudio, 440, 48000));

    // Callbacks: all on the main thread, activity throttled to four a second per
    // source, levels to twenty a second, and a final report of silence with the
    // base gains.
    EXPECT_EQ(m_events.offMainThread, 0);
    for (const RecordingCaptureSource source : {RecordingCaptureSource::microphone, RecordingCaptureSource::system}) {
        const int count = m_events.activityOf(source);
        EXPECT_GE(count, 8) << recordingCaptureSourceName(source).toStdString();
        // Four reports a second plus one. A run of 3.2 seconds allows at most int(12.8) + 1 = 13.
        EXPECT_LE(count, int(seconds * 4) + 1) << recordingCaptureSourceName(source).toStdString();
    }
    EXPECT_GE(m_events.levelCalls, 20);
    // Twenty level reports a second plus two. For 3.2 seconds that is at most 66.
    EXPECT_LE(m_events.levelCalls, int(seconds * 20) + 2);
    bool sawBothLevels = false;
    for (const auto& level : m_events.levels)
        sawBothLevels = sawBothLevels || (level[0] > 0.5f && level[1] > 0.5f);
    EXPECT_TRUE(sawBothLevels) << "both half-scale tones should show as loud; levels (mic/system): "
                               << levelSeries(m_events.levels) << "\naudio starts at mic "
                               << double(micTrack.samples.size() - micAudio.size()) / 48000.0 << " s, system "
                               << double(system.samples.size() - systemAudio.size()) / 48000.0 << " s; " << fed
                               << "\n" << whileRecording;
    // Both levels zero with the gains of 1.0 given to makeRecorder.
    const std::array<float, 4> silenceAtBaseGains{0.0f, 0.0f, 1.0f, 1.0f};
    recorder.reset(); // the final report still arrives after the engine is gone
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return !m_events.levels.empty() && m_events.levels.back() == silenceAtBaseGains; }, 1000));
    EXPECT_TRUE(m_events.interruptions.isEmpty());
}

TEST_F(ScreenAudioRecorderTest, DefaultsAreTheDefaultOutputMonitorAndDefaultSource)
{
    const auto defaultSink = test::pactl({QStringLiteral("get-default-sink")});
    const auto defaultSource = test::pactl({QStringLiteral("get-default-source")});
    ASSERT_TRUE(defaultSink && defaultSource);

    auto recorder = makeRecorder();
    // With nullopt the recorder takes the server's default source, and the system side takes the
    // default output's monitor.
    test::runTask(recorder->start(std::nullopt));
    EXPECT_EQ(recorder->systemSourceName(), *defaultSink + QStringLiteral(".monitor"));
    EXPECT_EQ(recorder->microphoneSourceName(), *defaultSource);
    // The output monitor delivers (silence) even when nothing plays.
    EXPECT_TRUE(test::processEventsUntil(
        [&] { return m_events.activityOf(RecordingCaptureSource::system) > 0; }, 3000));
    test::runTask(recorder->stop());
    EXPECT_FALSE(recorder->isRunning());
}

TEST_F(ScreenAudioRecorderTest, StartFailsWithAClearErrorForMissingDevices)
{
    // An empty sink means the default output, and an absent microphone the default source.
    // `mentioned` is the text the error message must contain.
    const struct {
        const char* name;
        QString sink;
        std::optional<QString> microphone;
        QString mentioned;
    } cases[] = {
        {"unknown microphone id", {}, QStringLiteral("no_such_microphone"), QStringLiteral("no_such_microphone")},
        {"unknown output", QStringLiteral("no_such_output"), std::nullopt, QStringLiteral("no_such_output")},
    };
    for (const auto& c : cases) {
        auto recorder = makeRecorder({c.sink, nullptr});
        // Start must throw SoundServerError. Reaching ADD_FAILURE means it succeeded, and any
        // other exception type escapes and fails the test.
        try {
            test::runTask(recorder->start(c.microphone));
            ADD_FAILURE() << c.name << ": start succeeded";
        } catch (const SoundServerError& error) {
            EXPECT_EQ(error.domain(), QStringLiteral("PulseAudio")) << c.name;
            EXPECT_NE(error.code(), 0) << c.name;
            EXPECT_TRUE(error.message().contains(c.mentioned)) << c.name << ": " << error.message().toStdString();
        }
        // A failed start leaves the recorder not running.
        EXPECT_FALSE(recorder->isRunning()) << c.name;
    }
}

TEST_F(ScreenAudioRecorderTest, MicrophoneRemovedMidRecordingIsReportedOnce)
{
    PrivateMic mic = loadPrivateMic();
    ASSERT_TRUE(mic.module->isLoaded());
    auto recorder = makeRecorder();
    test::runTask(recorder->start(mic.name));
    test::FifoFeeder feeder(mic.fifo, 1000.0);
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return m_events.activityOf(RecordingCaptureSource::microphone) > 0; }, 3000));

    feeder.stop();
    mic.module->unload();
    ASSERT_TRUE(test::processEventsUntil([&] { return !m_events.interruptions.isEmpty(); }, 5000));
    // Runs the loop another half second, so that a duplicate report would have time to show.
    test::processEventsUntil([] { return false; }, 500);
    EXPECT_EQ(m_events.interruptions, QStringList{QStringLiteral("Audio capture stopped unexpectedly.")});
    // The stream's error is logged once, and one interruption is reported for it.
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR: ScreenCaptureKit stream stopped with error. domain=PulseAudio code=")), 1);
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR: Reporting capture interruption. domain=PulseAudio")), 1);

    // A later failure of the same run is logged but not reported again.
    recorder->handleStreamStopped(SoundServerError(PA_ERR_CONNECTIONTERMINATED, QStringLiteral("server gone")));
    test::processEventsUntil([] { return false; }, 200);
    EXPECT_EQ(m_events.interruptions.size(), 1);
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR: ScreenCaptureKit stream stopped with error.")), 2);

    // Stopping still completes the tracks with what was captured.
    test::runTask(recorder->stop());
    // The microphone track keeps what was captured before the source went away.
    EXPECT_GT(readTrack(m_session.micCaptureURL).samples.size(), 0u);
}

TEST_F(ScreenAudioRecorderTest, StopWritesEverythingQueuedBeforeItClosesTheTracks)
{
    auto recorder = makeRecorder();
    test::runTask(recorder->start(std::nullopt));
    // Hold the queue up, then put one second of marked samples behind it, as a
    // backlog of delivered buffers would be when the user presses stop.
    recorder->processingQueue().async([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    constexpr float marker = 0.123f;
    // 50 buffers of 960 frames make 48000 frames, one second at 48 kHz. The marker count must be
    // exactly 48000, so stop has to write every queued buffer before it closes the track.
    for (int i = 0; i < 50; ++i)
        recorder->processingQueue().async([&recorder, marker] {
            recorder->handleDeliveredSamples(std::vector<float>(960, marker), 48000, 1, RecordingCaptureSource::microphone);
        });
    test::runTask(recorder->stop());
    const Track mic = readTrack(m_session.micCaptureURL);
    EXPECT_EQ(std::count(mic.samples.begin(), mic.samples.end(), marker), 48000);
}

TEST_F(ScreenAudioRecorderTest, LosingTheServerConnectionIsReportedOnce)
{
    auto recorder = makeRecorder();
    test::runTask(recorder->start(std::nullopt));
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return m_events.activityOf(RecordingCaptureSource::system) > 0; }, 5000));

    // The server drops our connection, as when it stops or restarts.
    const QList<int> clients = test::ownClientIndices(QStringLiteral("Kestrova"));
    // Exactly one client of the recorder's name is expected, so the kill below hits this
    // recorder's connection.
    ASSERT_EQ(clients.size(), 1);
    ASSERT_TRUE(test::killClient(clients.first()));
    ASSERT_TRUE(test::processEventsUntil([&] { return !m_events.interruptions.isEmpty(); }, 5000));
    test::processEventsUntil([] { return false; }, 500);
    EXPECT_EQ(m_events.interruptions, QStringList{QStringLiteral("Audio capture stopped unexpectedly.")});
    // At least one stream error is logged, since more than one stream may log its stop. The
    // interruption is still reported only once.
    EXPECT_GE(m_log->count(QStringLiteral("ERROR: ScreenCaptureKit stream stopped with error. domain=PulseAudio")), 1);
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR: Reporting capture interruption.")), 1);
    test::runTask(recorder->stop());
}

// The index just past the last sample louder than the noise floor.
size_t audibleEnd(const std::vector<float>& samples)
{
    // Returns 0 when no sample is above the floor, because rend() minus rend() is zero. For {0.5,
    // 0, 0} it returns 1.
    auto last = std::find_if(samples.rbegin(), samples.rend(), [](float v) { return std::fabs(v) > 0.01f; });
    return size_t(samples.rend() - last);
}

std::vector<float> slice(const std::vector<float>& samples, double fromSeconds, double toSeconds)
{
    // Both ends are clamped to 0 and to the sample count, and an end before its start gives an
    // empty slice. From 0.5 to 1.0 seconds gives frames 24000 up to 48000.
    const size_t from = std::min(samples.size(), size_t(std::max(0.0, fromSeconds) * 48000));
    const size_t to = std::min(samples.size(), size_t(std::max(0.0, toSeconds) * 48000));
    return std::vector<float>(samples.begin() + long(from), samples.begin() + long(std::max(from, to)));
}

void pause(int ms)
{
    // Runs the event loop for `ms` milliseconds. The condition never ends it early.
    test::processEventsUntil([] { return false; }, ms);
}

// The tone's power through a stretch, as the median over 50 ms blocks: a
// player starved for a moment on a loaded machine leaves a short gap that
// shifts the tone's phase, which a single sum over the stretch would cancel.
double steadyTonePower(const std::vector<float>& samples, double frequency)
{
    // 2400 frames per block, which is 50 ms at 48 kHz. A partial block at the end is left out.
    constexpr size_t block = 48000 / 20;
    std::vector<double> powers;
    for (size_t at = 0; at + block <= samples.size(); at += block)
        powers.push_back(test::tonePower(std::vector<float>(samples.begin() + long(at), samples.begin() + long(at + block)),
                                         frequency, 48000));
    if (powers.empty())
        return 0;
    // For an even count this takes the upper of the two middle values, not their mean.
    std::nth_element(powers.begin(), powers.begin() + long(powers.size() / 2), powers.end());
    return powers[powers.size() / 2];
}

TEST_F(ScreenAudioRecorderTest, SystemAudioFollowsTheDefaultOutputAlignedWithTheMicrophone)
{
    test::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady());
    test::LoadedModule first(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=first_output")});
    test::LoadedModule second(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=second_output")});
    PrivateMic mic = loadPrivateMic();
    ASSERT_TRUE(first.isLoaded() && second.isLoaded() && mic.module->isLoaded());
    // The default is set before start, so the recorder begins on first_output, as checked just
    // after.
    ASSERT_TRUE(test::pactl({QStringLiteral("set-default-sink"), QStringLiteral("first_output")}));

    auto recorder = makeRecorder();
    test::runTask(recorder->start(mic.name));
    EXPECT_EQ(recorder->systemSinkName(), QStringLiteral("first_output"));
    ASSERT_TRUE(test::processEventsUntil([&] { return m_events.activityOf(RecordingCaptureSource::system) > 0; }, 5000));

    const QString toneFile = m_dir.filePath(QStringLiteral("tone440.wav"));
    ASSERT_TRUE(test::writeToneWav(toneFile, 440.0, 20.0));
    QProcess player;
    player.start(QStringLiteral("paplay"),
                 {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"), QStringLiteral("first_output"), toneFile});
    test::FifoFeeder feeder(mic.fifo, 1000.0);
    // Waits until the player's stream exists on the server, so there is a sink input to move
    // below.
    ASSERT_TRUE(test::processEventsUntil([] {
        const auto inputs = test::pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
        return inputs && !inputs->isEmpty();
    }));
    pause(1500);

    // Headphones plugged in: a new default, and the call's sound moves there.
    // The new output is held suspended for a second, so the switch leaves a
    // gap the microphone runs through. The server commands take their time on
    // a loaded machine, so when each was given is noted to find the stretches
    // of tone in the recording.
    QElapsedTimer clock;
    clock.start();
    // The new output is suspended before anything is moved to it, so the moved stream stays silent
    // until the resume below. That silence is the gap the microphone runs through.
    ASSERT_TRUE(test::pactl({QStringLiteral("suspend-sink"), QStringLiteral("second_output"), QStringLiteral("1")}));
    ASSERT_TRUE(test::pactl({QStringLiteral("set-default-sink"), QStringLiteral("second_output")}));
    const auto inputs = test::pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")});
    ASSERT_TRUE(inputs && !inputs->isEmpty());
    // The stream moved is the first listed sink input. Its index is the first tab-separated field
    // of the line.
    ASSERT_TRUE(test::pactl({QStringLiteral("move-sink-input"), inputs->section(QLatin1Char('\t'), 0, 0),
                             QStringLiteral("second_output")}));
    ASSERT_TRUE(test::processEventsUntil([&] { return recorder->systemSinkName() == QStringLiteral("second_output"); }, 5000));
    pause(1000);
    ASSERT_TRUE(test::pactl({QStringLiteral("suspend-sink"), QStringLiteral("second_output"), QStringLiteral("0")}));
    // Taken after the resume command returns, so playing resumed no later than this.
    const double resumedAt = double(clock.elapsed()) / 1000;
    pause(1500);

    // Both sources fall silent at the same moment.
    const double stoppedAt = double(clock.elapsed()) / 1000;
    feeder.stop();
    player.kill();
    player.waitForFinished();
    pause(500);
    test::runTask(recorder->stop());

    const std::vector<float> system = readTrack(m_session.systemCaptureURL).samples;
    const std::vector<float> micTrack = readTrack(m_session.micCaptureURL).samples;
    const size_t systemEnd = audibleEnd(system);
    const size_t micEnd = audibleEnd(micTrack);
    ASSERT_GT(systemEnd, 48000u * 3);
    // The tone before the switch, and after it on the new output. The
    // recording's end is when both stopped; the switch began `stoppedAt`
    // seconds before that, and the new output played from `resumedAt`.
    const double end = double(systemEnd) / 48000;
    // Times on the clock are turned into track times from the end of the audio. With end 8.0 s and
    // stoppedAt 3.2 s, the switch is at 4.8 s. With resumedAt 2.1 s, the new output plays from 8.0
    // − 1.1 = 6.9 s.
    const double switchedAt = end - stoppedAt;
    const double playingAgainAt = end - (stoppedAt - resumedAt);
    const std::string timeline = "switch at " + std::to_string(switchedAt) + " s, new output playing from "
        + std::to_string(playingAgainAt) + " s, end at " + std::to_string(end) + " s";
    // The margins keep both slices clear of command delays at the switch, the resume and the end.
    const std::vector<float> before = slice(system, switchedAt - 1.1, switchedAt - 0.3);
    const std::vector<float> after = slice(system, playingAgainAt + 0.4, end - 0.2);
    ASSERT_GE(before.size(), 48000u / 2) << timeline;
    ASSERT_GE(after.size(), 48000u / 2) << timeline;
    EXPECT_GT(steadyTonePower(before, 440), 1e-3) << timeline;
    EXPECT_GT(steadyTonePower(after, 440), 1e-3) << timeline;
    // The switch's second was filled with silence: the tracks end together.
    EXPECT_LT(std::abs(double(systemEnd) - double(micEnd)) / 48000, 0.25)
        << "system audio ends at " << systemEnd << ", microphone at " << micEnd;
    // More than half of the suspended second is counted as silence written for the switch.
    EXPECT_GT(recorder->switchSilenceFrames(), 48000 / 2);
    EXPECT_EQ(m_log->count(QStringLiteral("System audio now follows the output \"second_output\" (was \"first_output\")")), 1);
    EXPECT_EQ(recorder->outputSwitchCount(), 1);
    EXPECT_TRUE(m_events.interruptions.isEmpty());
}

TEST_F(ScreenAudioRecorderTest, RecordedOutputRemovedIsFollowedAndOnlyNoOutputAtAllInterrupts)
{
    test::PrivateSoundServer server;
    ASSERT_TRUE(server.isReady());
    test::LoadedModule first(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=first_output")});
    test::LoadedModule second(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=second_output")});
    PrivateMic mic = loadPrivateMic();
    ASSERT_TRUE(first.isLoaded() && second.isLoaded() && mic.module->isLoaded());
    ASSERT_TRUE(test::pactl({QStringLiteral("set-default-sink"), QStringLiteral("first_output")}));

    auto recorder = makeRecorder();
    test::runTask(recorder->start(mic.name));
    ASSERT_TRUE(test::processEventsUntil([&] { return m_events.activityOf(RecordingCaptureSource::system) > 0; }, 5000));

    // The recorded output goes away (a headset switched off): the recording
    // goes on with the server's next default.
    first.unload();
    ASSERT_TRUE(test::processEventsUntil([&] { return recorder->systemSinkName() == QStringLiteral("second_output"); }, 5000));
    // Clearing the activity makes the wait below see delivery from the new output, not the old
    // one.
    m_events.activity.clear();
    ASSERT_TRUE(test::processEventsUntil([&] { return m_events.activityOf(RecordingCaptureSource::system) > 0; }, 5000));
    pause(300);
    EXPECT_TRUE(m_events.interruptions.isEmpty());
    // Moving to the next default output must not log any error.
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR:")), 0) << m_log->lines().join(QLatin1Char('\n')).toStdString();

    // No output left at all: now capture is interrupted, once.
    second.unload();
    ASSERT_TRUE(test::processEventsUntil([&] { return !m_events.interruptions.isEmpty(); }, 5000));
    pause(300);
    EXPECT_EQ(m_events.interruptions, QStringList{QStringLiteral("Audio capture stopped unexpectedly.")});
    EXPECT_EQ(m_log->count(QStringLiteral("No audio output found for system audio capture")), 1);
    test::runTask(recorder->stop());
    // The system track keeps what was captured before the last output went away.
    EXPECT_GT(readTrack(m_session.systemCaptureURL).samples.size(), 0u);
}

TEST_F(ScreenAudioRecorderTest, HoleInAStreamIsWrittenAsSilenceAndCountedAtStop)
{
    PrivateMic mic = loadPrivateMic();
    ASSERT_TRUE(mic.module->isLoaded());
    auto recorder = makeRecorder();
    test::runTask(recorder->start(mic.name));
    // Marked audio, a 0.1 s hole, marked audio again, handled as one stretch of
    // the microphone's stream.
    constexpr float marker = 0.25f;
    // All three calls run in one task on the processing queue, so they are handled in order as one
    // stretch of the stream.
    recorder->processingQueue().async([&recorder, marker] {
        recorder->handleDeliveredSamples(std::vector<float>(960, marker), 48000, 1, RecordingCaptureSource::microphone);
        // 4800 frames at 48 kHz is 0.1 s, the figure the log line checked below reports.
        recorder->handleStreamHole(4800, RecordingCaptureSource::microphone);
        recorder->handleDeliveredSamples(std::vector<float>(960, marker), 48000, 1, RecordingCaptureSource::microphone);
    });
    test::runTask(recorder->stop());

    const std::vector<float> track = readTrack(m_session.micCaptureURL).samples;
    // Finds the first run of 960 markers. The expected stretch after it is 960 + 4800 + 960 = 6720
    // frames.
    const auto start = std::search_n(track.begin(), track.end(), 960, marker);
    ASSERT_NE(start, track.end());
    const std::vector<float> expected = [&] {
        std::vector<float> v(960, marker);
        v.insert(v.end(), 4800, 0.0f);
        v.insert(v.end(), 960, marker);
        return v;
    }();
    ASSERT_GE(size_t(track.end() - start), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), start));
    EXPECT_EQ(recorder->holeSilenceFrames(), 4800);
    EXPECT_EQ(m_log->count(QStringLiteral("The sound server reported gaps of 0.100s in the captured audio; written as silence.")), 1);
}

TEST_F(ScreenAudioRecorderTest, BenignStopErrorsAreLoggedWithoutInterrupting)
{
    auto recorder = makeRecorder();
    // Code -3817 of this domain is one of the benign stop codes in the table below. It is logged
    // but not reported, and needs no start first.
    recorder->handleStreamStopped(AppError(QStringLiteral("SCStreamErrorDomain"), -3817, QStringLiteral("stopped by user")));
    test::processEventsUntil([] { return false; }, 100);
    EXPECT_TRUE(m_events.interruptions.isEmpty());
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR: ScreenCaptureKit stream stopped with error. domain=SCStreamErrorDomain code=-3817")), 1);
}

TEST(BenignScreenCaptureStopError, OnlyTheThreeStopCodesOfThatDomain)
{
    // Only -3808, -3817 and -3821 with that exact domain are benign. The same code under another
    // domain, or under an empty one, is not.
    const struct {
        const char* domain;
        int code;
        bool benign;
    } cases[] = {
        {"SCStreamErrorDomain", -3808, true},  {"SCStreamErrorDomain", -3817, true},
        {"SCStreamErrorDomain", -3821, true},  {"SCStreamErrorDomain", -3801, false},
        {"SCStreamErrorDomain", 0, false},     {"PulseAudio", -3817, false},
        {"PulseAudio", PA_ERR_KILLED, false},  {"", -3808, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isBenignScreenCaptureStopError(QString::fromLatin1(c.domain), c.code), c.benign)
            << c.domain << " " << c.code;
}

TEST_F(ScreenAudioRecorderTest, StopWithoutStartTouchesNothing)
{
    auto recorder = makeRecorder();
    test::runTask(recorder->stop());
    test::processEventsUntil([] { return false; }, 100);
    // A stop with nothing started sends no level report.
    EXPECT_EQ(m_events.levelCalls, 0);
    // The writers are still open: a buffer handed in now is written.
    std::vector<float> samples(480, 0.25f);
    CapturedAudioBuffer buffer;
    buffer.frameCount = 480;
    buffer.sampleRate = 48000;
    buffer.planes = {samples.data()};
    // Handed in on the test's thread. Destroying the recorder then finishes the track before it is
    // read.
    recorder->handleBuffer(buffer, RecordingCaptureSource::microphone);
    recorder.reset();
    EXPECT_EQ(readTrack(m_session.micCaptureURL).samples.size(), 480u);
}

TEST_F(ScreenAudioRecorderTest, BuffersAtAnotherRateAreResampledAndGained)
{
    auto recorder = makeRecorder({}, 2.0, 1.0);
    // One second of stereo at 24 kHz, channels 0.1 and 0.3: mono 0.2, gain 2.
    std::vector<float> stereo(24000 * 2);
    for (size_t i = 0; i < stereo.size(); i += 2) {
        stereo[i] = 0.1f;
        stereo[i + 1] = 0.3f;
    }
    CapturedAudioBuffer buffer;
    buffer.frameCount = 24000;
    buffer.sampleRate = 24000;
    buffer.channelCount = 2;
    buffer.interleaved = true;
    buffer.planes = {stereo.data()};
    // The same buffer goes to both sources, so only their gains differ.
    recorder->handleBuffer(buffer, RecordingCaptureSource::microphone);
    recorder->handleBuffer(buffer, RecordingCaptureSource::system);
    recorder.reset();
    const Track mic = readTrack(m_session.micCaptureURL);
    const Track system = readTrack(m_session.systemCaptureURL);
    // 24000 frames at 24 kHz come out as 48000 frames at 48 kHz, downmixed to one channel.
    ASSERT_EQ(mic.samples.size(), 48000u);
    ASSERT_EQ(system.samples.size(), 48000u);
    // The input is constant, so any sample checks the value: mono 0.2 times gain 2 gives 0.4, and
    // the system track's gain of 1 keeps 0.2.
    EXPECT_NEAR(mic.samples[1000], 0.4f, 1e-6f);
    EXPECT_NEAR(system.samples[1000], 0.2f, 1e-6f);
}

TEST_F(ScreenAudioRecorderTest, WriterFailuresAreLoggedEachTimeButReportedOnce)
{
    auto recorder = makeRecorder();
    // Let the process write no file past 16 KiB: the microphone track's appends
    // start failing after a few buffers.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    // Only the soft limit is lowered, so the previous limits can be restored below.
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::vector<float> samples(960, 0.1f);
    CapturedAudioBuffer buffer;
    buffer.frameCount = 960;
    buffer.sampleRate = 48000;
    buffer.planes = {samples.data()};
    // Each buffer is 960 floats, 3840 bytes. The 16 KiB limit is passed after about four of the
    // twelve, and the appends after that fail.
    for (int i = 0; i < 12; ++i)
        recorder->processingQueue().async([&] { recorder->handleBuffer(buffer, RecordingCaptureSource::microphone); });
    // Waits for the queued appends before the file size limit is lifted again.
    recorder->processingQueue().sync();
    setrlimit(RLIMIT_FSIZE, &previous);

    test::processEventsUntil([&] { return !m_events.interruptions.isEmpty(); }, 2000);
    test::processEventsUntil([] { return false; }, 100);
    EXPECT_EQ(m_events.interruptions,
              QStringList{QStringLiteral("Audio capture stopped unexpectedly while saving the recording.")});
    // Each failed append is logged, at least two of them, while the interruption is reported once.
    EXPECT_GE(m_log->count(QStringLiteral("ERROR: Audio capture writer failed. outputType=2 domain=")), 2);
    EXPECT_EQ(m_log->count(QStringLiteral("ERROR: Reporting capture interruption. domain=")), 1);
}

TEST_F(ScreenAudioRecorderTest, DefaultFactoryMakesARecorderWithOpenTracks)
{
    RecorderFactory factory = defaultRecorderFactory();
    std::shared_ptr<RecordingCaptureControlling> recorder =
        factory(m_session, 48000.0, 1.0, 1.0, false, {}, {}, {});
    ASSERT_NE(recorder, nullptr);
    EXPECT_TRUE(QFile::exists(m_session.micCaptureURL));
    EXPECT_TRUE(QFile::exists(m_session.systemCaptureURL));
    // The factory's recorder must be a ScreenAudioRecorder.
    EXPECT_NE(dynamic_cast<ScreenAudioRecorder*>(recorder.get()), nullptr);
}

} // namespace
