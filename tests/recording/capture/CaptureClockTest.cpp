#include "recording/capture/ScreenAudioRecorder.h"

#include "CaptureSessionTest.h"
#include "CaptureTimingSupport.h"
#include "PulseTestSupport.h"
#include "common/TestSupport.h"
#include "platform/linux/PulseConnection.h"
#include "recording/StereoMerger.h"

#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace kestrova;
using namespace kestrova::test;

namespace {

constexpr double kHumFrequency = 200.0;
constexpr double kHumAmplitude = 0.02;
constexpr double kBurstFrequency = 1000.0;

// A microphone on a clock of its own: writes a quiet hum as s16le mono into a
// pipe source's FIFO at `framesPerSecond` of real time (48,048 is a device
// 1000 ppm fast), paced by the monotonic clock in 5 ms blocks, with a 50 ms
// burst when asked. The pipe source delivers what is written, as it comes.
class PacedFifoFeeder {
public:
    PacedFifoFeeder(const QString& fifoPath, double framesPerSecond)
        : m_framesPerSecond(framesPerSecond)
        , m_thread([this, path = fifoPath.toStdString()] { run(path); })
    {
    }
    ~PacedFifoFeeder() { stop(); }
    PacedFifoFeeder(const PacedFifoFeeder&) = delete;
    PacedFifoFeeder& operator=(const PacedFifoFeeder&) = delete;

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    void requestBurst() { m_burstRequested = true; }
    std::vector<TimePoint> burstTimes()
    {
        std::lock_guard lock(m_mutex);
        return m_burstTimes;
    }
    // Writes that found the FIFO full (its reader fell behind).
    int blockedWrites() const { return m_blocked.load(); }

private:
    void run(const std::string& path)
    {
        int fd = -1;
        for (int attempt = 0; attempt < 500 && fd < 0 && !m_stop; ++attempt) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        // The feeder's thread runs ahead of the machine's other work where the
        // system allows it. (A pipe cut down to a few milliseconds made it worse:
        // the source reads in larger gulps, and the feeder waited on a full pipe
        // tens of thousands of times in ten minutes.)
        sched_param priority{};
        priority.sched_priority = 10;
        ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
        // The hum is written at the device's own rate: its pitch is the same
        // sine however fast the device runs. Each block is due at an absolute
        // moment, so a late wake-up delays one block, never the ones after.
        constexpr int kBlock = 240;
        const double blockNanoseconds = 1e9 * double(kBlock) / m_framesPerSecond;
        std::vector<int16_t> block(kBlock);
        long long n = 0;
        long long burstLeft = 0, burstPhase = 0;
        timespec begin{};
        ::clock_gettime(CLOCK_MONOTONIC, &begin);
        const long double beginNanoseconds = (long double)begin.tv_sec * 1e9L + (long double)begin.tv_nsec;
        for (long long k = 0; !m_stop; ++k) {
            const long double due = beginNanoseconds + (long double)blockNanoseconds * (long double)k;
            timespec dueAt{};
            dueAt.tv_sec = time_t(due / 1e9L);
            dueAt.tv_nsec = long(due - (long double)dueAt.tv_sec * 1e9L);
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &dueAt, nullptr) == EINTR) {
            }
            if (m_burstRequested.exchange(false)) {
                std::lock_guard lock(m_mutex);
                m_burstTimes.push_back(std::chrono::steady_clock::now());
                burstLeft = std::llround(BurstPlayer::kBurstSeconds * 48000.0);
                burstPhase = 0;
            }
            for (int i = 0; i < kBlock; ++i, ++n) {
                double x = kHumAmplitude * std::sin(2.0 * M_PI * kHumFrequency * double(n) / 48000.0);
                if (burstLeft > 0) {
                    x += 0.5 * std::sin(2.0 * M_PI * kBurstFrequency * double(burstPhase++) / 48000.0);
                    --burstLeft;
                }
                block[size_t(i)] = int16_t(std::lround(x * 32767.0));
            }
            const char* bytes = reinterpret_cast<const char*>(block.data());
            size_t left = block.size() * sizeof(int16_t);
            while (left > 0 && !m_stop) {
                const ssize_t written = ::write(fd, bytes, left);
                if (written > 0) {
                    bytes += written;
                    left -= size_t(written);
                } else {
                    ++m_blocked;
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }
        }
        ::close(fd);
    }

    double m_framesPerSecond;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_burstRequested{false};
    std::atomic<int> m_blocked{0};
    std::mutex m_mutex;
    std::vector<TimePoint> m_burstTimes;
    std::thread m_thread;
};

// Seconds each clock test records; CI runs a minute, long runs set
// KESTROVA_CLOCK_TEST_SECONDS (600 for ten minutes).
double recordingSeconds()
{
    const double fromEnvironment = qEnvironmentVariable("KESTROVA_CLOCK_TEST_SECONDS").toDouble();
    return fromEnvironment >= 10.0 ? fromEnvironment : 60.0;
}

// Longest stretch, outside the bursts, in which a steady hum does not follow
// its own sine: a cut or inserted silence breaks the recurrence
// x[n] = 2 cos(w) x[n-1] - x[n-2]. Returns the largest deviation.
double largestHumBreak(const std::vector<float>& samples, size_t from, const std::vector<double>& bursts)
{
    const double c = 2.0 * std::cos(2.0 * M_PI * kHumFrequency / 48000.0);
    double worst = 0.0;
    size_t next = 0;
    for (size_t i = std::max<size_t>(from, 2); i < samples.size(); ++i) {
        const double t = double(i) / 48000.0;
        while (next < bursts.size() && bursts[next] + BurstPlayer::kBurstSeconds + 0.005 < t)
            ++next;
        if (next < bursts.size() && t > bursts[next] - 0.005)
            continue;
        worst = std::max(worst, std::fabs(double(samples[i]) - (c * samples[i - 1] - samples[i - 2])));
    }
    return worst;
}

// From the first to the last loud sample of the burst that begins at `start`.
double burstLength(const std::vector<float>& samples, double start)
{
    const size_t first = size_t(std::llround(start * 48000.0));
    size_t last = first;
    for (size_t i = first; i < samples.size() && i < first + 48000 / 5; ++i)
        if (std::fabs(samples[i]) >= 0.05f)
            last = i;
    return double(last - first) / 48000.0;
}

struct DriftCase {
    const char* name;
    double micFramesPerSecond;
};

class CaptureClockTest : public CaptureSessionTest, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(CaptureClockTest, AMicrophoneOnAClockOfItsOwnStaysOnTheRecordingsClock)
{
    const double seconds = recordingSeconds();
    const QString systemSink = uniqueDeviceName(QStringLiteral("clock_system"));
    const QString micName = uniqueDeviceName(QStringLiteral("clock_mic"));
    const QString fifo = m_dir.filePath(micName + QStringLiteral(".fifo"));
    LoadedModule systemModule(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + systemSink});
    LoadedModule micModule(QStringLiteral("module-pipe-source"),
                           {QStringLiteral("source_name=") + micName, QStringLiteral("file=") + fifo,
                            QStringLiteral("format=s16le"), QStringLiteral("rate=48000"), QStringLiteral("channels=1")});
    ASSERT_TRUE(systemModule.isLoaded() && micModule.isLoaded());

    std::shared_ptr<PulseConnection> connection = runTask(PulseConnection::connect(QStringLiteral("clock test")));
    // The system output's player keeps two seconds queued, so a busy machine
    // never leaves it short in the middle of a burst (with a few milliseconds
    // queued, a loaded run had half a burst played as silence); its bursts
    // are asked for as far ahead as it has queued.
    constexpr double playerBuffer = 2.0;
    BurstPlayer systemPlayer(connection, systemSink, 440.0, false, playerBuffer);
    PacedFifoFeeder mic(fifo, GetParam().micFramesPerSecond);
    ASSERT_TRUE(processEventsUntil(
        [&] {
            const std::optional<double> latency = systemPlayer.latency();
            return systemPlayer.isPlaying() && latency && *latency > playerBuffer / 2;
        },
        10000));

    int micActivity = 0, systemActivity = 0;
    ScreenAudioRecorder recorder(
        m_session, 48000.0, 1.0, 1.0, false, {},
        [&](RecordingCaptureSource source) {
            ++(source == RecordingCaptureSource::microphone ? micActivity : systemActivity);
        },
        {}, {systemSink, nullptr});
    const TimePoint startCalled = std::chrono::steady_clock::now();
    runTask(recorder.start(micName));
    const TimePoint startReturned = std::chrono::steady_clock::now();
    ASSERT_TRUE(processEventsUntil([&] { return micActivity > 0 && systemActivity > 0; }, 5000));

    const auto waitUntil = [&](double at) {
        processEventsUntil([] { return false; },
                           int(1000 * (at - secondsBetween(startReturned, std::chrono::steady_clock::now()))));
    };
    const auto burstBothAt = [&](double at) {
        waitUntil(at - systemPlayer.latency().value_or(playerBuffer));
        systemPlayer.requestBurst();
        waitUntil(at);
        mic.requestBurst();
    };
    // The first burst once the pipe source's start has settled: its first
    // moments can be placed up to some 20 ms off, which the track is pulled
    // back from within seconds.
    burstBothAt(3.0);
    burstBothAt(seconds / 2);
    burstBothAt(seconds - 1.0);
    pause(int(1000 * (seconds - secondsBetween(startReturned, std::chrono::steady_clock::now()))));
    const TimePoint stopCalled = std::chrono::steady_clock::now();
    runTask(recorder.stop());
    const TimePoint stopReturned = std::chrono::steady_clock::now();
    mic.stop();

    const std::vector<TimePoint> micTimes = mic.burstTimes();
    const std::vector<TimePoint> systemTimes = systemPlayer.burstTimes();
    const std::vector<double> positions = systemPlayer.burstPositions();
    ASSERT_EQ(micTimes.size(), 3u);
    ASSERT_EQ(systemTimes.size(), 3u);
    EXPECT_EQ(mic.blockedWrites(), 0) << "the pipe source fell behind the feeder";

    const QString stereo = m_dir.filePath(QStringLiteral("merged.wav"));
    const CaptureTracksMerge merge =
        StereoMerger::mergeCaptureTracks(m_session.micCaptureURL, m_session.systemCaptureURL, stereo, 48000);
    const std::vector<float> leftSamples = readChannel(stereo, 0);
    const std::vector<float> rightSamples = readChannel(stereo, 1);
    const std::vector<double> left = burstStarts(leftSamples);
    const std::vector<double> right = burstStarts(rightSamples);
    const auto serverView = [] {
        QString view;
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("info")},
              QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")},
              QStringList{QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}})
            view += pactl(arguments).value_or(QStringLiteral("(pactl failed)")) + QLatin1Char('\n');
        return view.toStdString();
    };
    ASSERT_EQ(left.size(), 3u) << serverView();
    ASSERT_EQ(right.size(), 3u) << serverView();

    for (size_t k = 0; k < 3; ++k) {
        const double playedApart = secondsBetween(systemTimes[k], micTimes[k]);
        EXPECT_LT(std::fabs((left[k] - right[k]) - playedApart), 0.02)
            << "burst " << k << " at " << left[k] << "/" << right[k] << ", played " << playedApart << " apart; "
            // Which side is off: each burst's place in the file against when it
            // was played, from when start was called (it returned at the last).
            << "played at " << secondsBetween(startCalled, micTimes[k]) << "/"
            << secondsBetween(startCalled, systemTimes[k]) << " s, start took "
            << secondsBetween(startCalled, startReturned) << " s";
        // Whole: no sample taken out of it or put into it.
        EXPECT_NEAR(burstLength(leftSamples, left[k]), BurstPlayer::kBurstSeconds, 0.002) << "left burst " << k;
        EXPECT_NEAR(burstLength(rightSamples, right[k]), BurstPlayer::kBurstSeconds, 0.002) << "right burst " << k;
    }
    // The microphone's hum runs unbroken from its first sample to its last.
    const auto firstHum = std::find_if(leftSamples.begin(), leftSamples.end(),
                                       [](float x) { return std::fabs(x) > float(kHumAmplitude / 2); });
    ASSERT_NE(firstHum, leftSamples.end());
    const size_t humFrom = size_t(firstHum - leftSamples.begin()) + 48;
    // Up to the microphone track's end: the merge pads the shorter track.
    const size_t micFrames = readWav(m_session.micCaptureURL).samples.size();
    const std::vector<float> micAudio(leftSamples.begin(),
                                      leftSamples.begin() + ptrdiff_t(std::min(micFrames, leftSamples.size())));
    EXPECT_LT(largestHumBreak(micAudio, humFrom, left), 0.004);

    const double duration = merge.info.durationSeconds;
    EXPECT_GT(duration, secondsBetween(startReturned, stopCalled) - 0.1);
    EXPECT_LT(duration, secondsBetween(startCalled, stopReturned) + 0.1);

    // The stop line gives each track's clock as measured.
    const QRegularExpression clockLine(
        QStringLiteral("Clock ratio of the tracks to the recording's: microphone=([-+0-9]+)ppm system=([-+0-9]+)ppm"));
    QRegularExpressionMatch match;
    QString stopLine;
    for (const QString& line : m_log->lines())
        if (const QRegularExpressionMatch m = clockLine.match(line); m.hasMatch()) {
            match = m;
            stopLine = line;
        }
    ASSERT_TRUE(match.hasMatch()) << m_log->lines().join(QLatin1Char('\n')).toStdString();
    // As exact as the server's timing (a monitor's moments scatter by some
    // 10 ms) over the stretch measured.
    const double expectedPpm = (GetParam().micFramesPerSecond / 48000.0 - 1.0) * 1e6;
    const double measurable = std::max(100.0, 0.01 / (seconds - 5.0) * 1e6);
    EXPECT_NEAR(match.captured(1).toDouble(), expectedPpm, measurable);
    // A null sink is no exact clock on a busy server: its monitor's queue, by
    // the server's own count, ran up to 140 ppm ahead of the monotonic clock in
    // loaded runs (and within a few ppm of it on a quiet machine). The track is
    // resampled for what the monitor really delivers; the bursts above show
    // it stays on the clock.
    EXPECT_NEAR(match.captured(2).toDouble(), 0.0, std::max(measurable, 300.0));

    fprintf(stderr,
            "%s over %.0f s: bursts left/right (s): %.4f/%.4f %.4f/%.4f %.4f/%.4f (played apart %.4f %.4f %.4f); "
            "first burst played at %.4f/%.4f s after start was called (which took %.4f s; by its place in the "
            "player's stream, counted back from the middle burst, the system's at %.4f s); "
            "duration %.4f for %.4f..%.4f; system player underflows %d; %s\n",
            GetParam().name, seconds, left[0], right[0], left[1], right[1], left[2], right[2],
            secondsBetween(systemTimes[0], micTimes[0]), secondsBetween(systemTimes[1], micTimes[1]),
            secondsBetween(systemTimes[2], micTimes[2]), secondsBetween(startCalled, micTimes[0]),
            secondsBetween(startCalled, systemTimes[0]), secondsBetween(startCalled, startReturned),
            secondsBetween(startCalled, systemTimes[1]) - (positions[1] - positions[0]), duration,
            secondsBetween(startReturned, stopCalled), secondsBetween(startCalled, stopReturned),
            systemPlayer.underflows(), qPrintable(stopLine));
}

INSTANTIATE_TEST_SUITE_P(Drift, CaptureClockTest,
                         ::testing::Values(DriftCase{"microphone 1000 ppm fast", 48048.0},
                                           DriftCase{"microphone 1000 ppm slow", 47952.0}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) {
                             return info.param.micFramesPerSecond > 48000.0 ? std::string("Fast")
                                                                            : std::string("Slow");
                         });

} // namespace
