#include "recording/capture/ScreenAudioRecorder.h"

#include "CaptureSessionTest.h"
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

using TimePoint = std::chrono::steady_clock::time_point;

double secondsBetween(TimePoint from, TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Plays silence to one output from this process, with a short tone burst when
// asked, and notes when each burst reaches the output by the stream's own
// timing (the time until what is already queued has played).
class BurstPlayer {
public:
    static constexpr int kRate = 48000;
    static constexpr double kBurstSeconds = 0.05;

    BurstPlayer(std::shared_ptr<PulseConnection> connection, const QString& sink, double frequency)
        : m_connection(std::move(connection))
        , m_frequency(frequency)
    {
        PulseConnection::Locker lock(*m_connection);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        m_stream = pa_stream_new(m_connection->context(), "burst player", &spec, nullptr);
        if (!m_stream)
            return;
        pa_stream_set_write_callback(m_stream, &BurstPlayer::onWrite, this);
        // A small buffer, topped up every few milliseconds: a burst starts soon
        // after it is asked for.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(kRate / 50 * sizeof(float));
        attr.prebuf = 0;
        attr.minreq = uint32_t(kRate / 200 * sizeof(float));
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                             | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
        pa_stream_connect_playback(m_stream, sink.toUtf8().constData(), &attr, flags, nullptr, nullptr);
    }
    ~BurstPlayer()
    {
        PulseConnection::Locker lock(*m_connection);
        if (!m_stream)
            return;
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    BurstPlayer(const BurstPlayer&) = delete;
    BurstPlayer& operator=(const BurstPlayer&) = delete;

    bool isPlaying()
    {
        PulseConnection::Locker lock(*m_connection);
        return m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY;
    }
    // Seconds until what is written now is played; nothing before timing comes.
    std::optional<double> latency()
    {
        PulseConnection::Locker lock(*m_connection);
        pa_usec_t usec = 0;
        int negative = 0;
        if (!m_stream || pa_stream_get_latency(m_stream, &usec, &negative) != 0)
            return std::nullopt;
        return negative ? 0.0 : double(usec) / 1e6;
    }
    void requestBurst()
    {
        PulseConnection::Locker lock(*m_connection);
        m_burstRequested = true;
    }
    std::vector<TimePoint> burstTimes()
    {
        PulseConnection::Locker lock(*m_connection);
        return m_burstTimes;
    }

private:
    static void onWrite(pa_stream* stream, size_t bytes, void* userdata)
    {
        auto* self = static_cast<BurstPlayer*>(userdata);
        std::vector<float> samples(bytes / sizeof(float), 0.0f);
        if (self->m_burstRequested) {
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latency, &negative) != 0 || negative)
                latency = 0;
            self->m_burstTimes.push_back(std::chrono::steady_clock::now() + std::chrono::microseconds(latency));
            self->m_burstRequested = false;
            self->m_burstLeft = qint64(kBurstSeconds * kRate);
        }
        for (float& sample : samples) {
            if (self->m_burstLeft <= 0)
                break;
            sample = float(0.5 * std::sin(2.0 * M_PI * self->m_frequency * double(self->m_burstPhase++) / kRate));
            --self->m_burstLeft;
        }
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseConnection> m_connection;
    double m_frequency;
    pa_stream* m_stream = nullptr;
    // Server thread, under the loop's lock.
    bool m_burstRequested = false;
    qint64 m_burstLeft = 0;
    qint64 m_burstPhase = 0;
    std::vector<TimePoint> m_burstTimes;
};

std::vector<float> readChannel(const QString& path, int channel, int* channels = nullptr)
{
    const test::WavContents wav = test::readWav(path);
    if (channels)
        *channels = wav.channels;
    std::vector<float> one(wav.channels > 0 ? wav.samples.size() / size_t(wav.channels) : 0);
    for (size_t i = 0; i < one.size(); ++i)
        one[i] = wav.samples[i * size_t(wav.channels) + size_t(channel)];
    return one;
}

// Where each burst begins (seconds): the first loud sample after at least
// 0.2 s without one.
std::vector<double> burstStarts(const std::vector<float>& samples)
{
    std::vector<double> starts;
    qint64 lastLoud = -48000;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < 0.05f)
            continue;
        if (qint64(i) - lastLoud > 48000 / 5)
            starts.push_back(double(i) / 48000.0);
        lastLoud = qint64(i);
    }
    return starts;
}

class CaptureTimingTest : public test::CaptureSessionTest {};

void pause(int ms)
{
    test::processEventsUntil([] { return false; }, ms);
}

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

    // The quiet stretch went into the system track as silence, counted apart
    // from what both tracks share (before the first audio, after the last);
    // the stall added none to the microphone's.
    const double micSilence = double(recorder.silenceFrames(RecordingCaptureSource::microphone)) / 48000.0;
    const double systemSilence = double(recorder.silenceFrames(RecordingCaptureSource::system)) / 48000.0;
    EXPECT_GT(systemSilence - micSilence, monitorStops ? 3.9 : -0.1);
    EXPECT_LT(systemSilence - micSilence, monitorStops ? 4.5 : 0.1);
    // Besides what came before the first audio, the audio still in flight at
    // stop: on PipeWire up to two more graph cycles of it.
    EXPECT_LT(micSilence, secondsBetween(startCalled, *firstMicActivity) + 0.1 + (onPipeWire ? 2 * 1024.0 / 48000.0 : 0.0));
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
