// What the capture promises a live encode about its tracks, fed deliveries
// with their capture times directly (no sound server): a quiet source's track
// is promised silent a few seconds behind the recording's clock, the promise
// holds however its audio arrives later, and the tracks are written as they
// are without a live encode.
#include "common/LogRecorder.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/capture/ScreenAudioRecorder.h"

#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

constexpr int rate = 48000;
constexpr qint64 block = rate / 50; // 20 ms, as the server delivers
using Source = RecordingCaptureSource;

// When a source plays: from `from` to `to` seconds of the recording.
struct Stretch {
    double from, to;
};

struct Feed {
    // Deliveries to the microphone all along; to the system output only in these stretches.
    double seconds;
    std::vector<Stretch> system;
    // A block of system audio delivered this late (captured at `late.first`,
    // delivered at `late.second`), as a stalled stream might hand it on.
    std::optional<std::pair<double, double>> late;
    // The system output's clock against the recording's: its track is
    // resampled once its rate is measured.
    double systemPpm = 0;
};

std::vector<float> toneBlock(double frequency, qint64 firstFrame)
{
    std::vector<float> samples(static_cast<size_t>(block));
    for (qint64 i = 0; i < block; ++i)
        samples[size_t(i)] = float(0.5 * std::sin(2 * M_PI * frequency * double(firstFrame + i) / rate));
    return samples;
}

std::vector<float> readFloats(const QString& path)
{
    const std::optional<CaptureTrackLayout> layout = inspectCaptureTrack(path);
    QFile file(path);
    if (!layout || !file.open(QIODevice::ReadOnly))
        return {};
    file.seek(layout->dataOffset);
    const QByteArray bytes = file.read(layout->frames * 4);
    std::vector<float> samples(size_t(bytes.size() / 4));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 4);
    return samples;
}

struct Recorded {
    std::vector<float> mic, system;
    // Each promise made for the system track: (frames written then, silent until).
    std::vector<std::pair<qint64, qint64>> promises;
    // The promise in force when the late block was handed on.
    qint64 promisedBeforeLate = 0;
};

Recorded record(const Feed& feed, bool live, const QString& folder)
{
    const RecordingSessionPaths session = RecordingSessionPaths::make(folder);
    Recorded recorded;
    {
        ScreenAudioRecorder recorder(session, rate, 1.0, 1.0, false, {}, {}, {});
        if (live) {
            LiveEncoder::Options encode;
            encode.worker = false;
            recorder.encodeWhileRecording(encode);
        }
        const auto origin = std::chrono::steady_clock::now();
        const auto at = [&](double seconds) {
            return origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds));
        };
        qint64 lastPromise = 0;
        for (qint64 frame = 0; frame < std::llround(feed.seconds * rate); frame += block) {
            const double t = double(frame) / rate;
            recorder.handleDeliveredSamples(toneBlock(440, frame), rate, 1, Source::microphone, at(t));
            for (const Stretch& s : feed.system) {
                if (t >= s.from && t < s.to)
                    recorder.handleDeliveredSamples(toneBlock(1000, frame), rate, 1, Source::system,
                                                    at(t / (1 + feed.systemPpm * 1e-6)));
            }
            if (feed.late && std::fabs(t - feed.late->second) < 0.5 / 50)
                recorded.promisedBeforeLate = lastPromise;
            if (feed.late && std::fabs(t - feed.late->second) < 0.5 / 50)
                recorder.handleDeliveredSamples(toneBlock(1000, 0), rate, 1, Source::system, at(feed.late->first));
            if (const auto progress = recorder.progress()) {
                const CaptureProgress::Track system = progress->track(Source::system);
                if (system.silentUntil > lastPromise) {
                    recorded.promises.emplace_back(system.written, system.silentUntil);
                    lastPromise = system.silentUntil;
                }
            }
        }
    }
    recorded.mic = readFloats(session.micCaptureURL);
    recorded.system = readFloats(session.systemCaptureURL);
    return recorded;
}

TEST(LiveEncodeCapture, AQuietTrackIsPromisedSilentAndTheTracksStayAsTheyWere)
{
    struct Case {
        const char* name;
        Feed feed;
        // The source is quiet at the end: its resampler's last frames went
        // to the file with the promise (no stop here would flush them).
        bool quietAtTheEnd = false;
    } cases[] = {
        {"the system output quiet since the start", {12, {{9, 10}}, {}}},
        {"the system output quiet in the middle", {14, {{0, 2}, {9, 14}}, {}}},
        {"the system output quiet at the end", {12, {{0, 3}}, {}}, true},
        // Its resampler holds audio when it goes quiet: out to the track first.
        {"the system output on a clock of its own quiet in the middle", {22, {{0, 8}, {15, 22}}, {}, 1000}},
        {"the system output on a clock of its own quiet at the end", {16, {{0, 8}}, {}, 1000}, true},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recorded plain = record(c.feed, false, dir.filePath(QStringLiteral("plain/") + c.name));
        const Recorded live = record(c.feed, true, dir.filePath(QStringLiteral("live/") + c.name));
        EXPECT_TRUE(plain.promises.empty());
        ASSERT_FALSE(live.promises.empty()) << "a source quiet for seconds was never promised silent";
        // A promise is made no nearer than five seconds behind the clock, and
        // grows as the clock does.
        const Stretch& lastPlayed = c.feed.system.back();
        const double quietFrom = c.quietAtTheEnd ? lastPlayed.to : 0;
        const double quietTo = c.quietAtTheEnd ? c.feed.seconds : lastPlayed.from;
        EXPECT_GE(double(live.promises.front().second) / rate, quietFrom);
        EXPECT_NEAR(double(live.promises.back().second) / rate, quietTo - ScreenAudioRecorder::kSettleMarginSeconds,
                    0.05);

        EXPECT_EQ(live.mic, plain.mic);
        if (c.quietAtTheEnd) {
            ASSERT_GE(live.system.size(), plain.system.size());
            EXPECT_LE(live.system.size() - plain.system.size(), 128u);
            // What a resampler held reached the file with the promise.
            if (c.feed.systemPpm != 0) {
                EXPECT_GT(live.system.size(), plain.system.size());
            }
            EXPECT_TRUE(std::equal(plain.system.begin(), plain.system.end(), live.system.begin()));
        } else {
            EXPECT_EQ(live.system, plain.system) << "the system track changed";
        }
        // What was promised silent is silent.
        for (const auto& [written, until] : live.promises) {
            for (qint64 i = written; i < std::min<qint64>(until, qint64(live.system.size())); ++i)
                ASSERT_EQ(live.system[size_t(i)], 0.0f) << "frame " << i << " promised silent at " << written;
        }
    }
}

TEST(LiveEncodeCapture, AudioArrivingAfterItsStretchWasPromisedSilentGoesAfterThePromise)
{
    test::LogRecorder log;
    QTemporaryDir dir;
    // Captured at 2 s, handed on at 10 s: by then the system track is promised
    // silent up to about 5 s.
    const Recorded live = record({11, {}, std::pair{2.0, 10.0}}, true, dir.filePath(QStringLiteral("late")));
    ASSERT_FALSE(live.promises.empty());
    const qint64 promised = live.promisedBeforeLate;
    EXPECT_NEAR(double(promised) / rate, 10.0 - ScreenAudioRecorder::kSettleMarginSeconds, 0.05);
    ASSERT_GT(qint64(live.system.size()), promised);
    const auto firstSound = std::find_if(live.system.begin(), live.system.end(), [](float x) { return x != 0.0f; });
    ASSERT_NE(firstSound, live.system.end());
    EXPECT_GE(firstSound - live.system.begin(), promised);
    EXPECT_EQ(log.count(QStringLiteral("System audio arrived ")), 1) << log.lines().join('\n').toStdString();
}

} // namespace
