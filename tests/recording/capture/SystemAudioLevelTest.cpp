/*
 * Plays a 440 Hz stereo tone into a freshly loaded null sink and checks the level of the system
 * track that ScreenAudioRecorder captures from it. The test writes the tone to a WAV file, loads
 * the sink module, starts the recorder on that sink and waits for its first system activity before
 * playing. After about two seconds it stops the recorder and measures the RMS of one second of the
 * track, comparing it in decibels with the expected level.
 */
#include "recording/capture/ScreenAudioRecorder.h"

#include "PulseTestSupport.h"
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "recording/RecordingTestSupport.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Root mean square over samples [from, from + count); the caller must keep that range inside the
// vector.
double rms(const std::vector<float>& samples, size_t from, size_t count)
{
    double sum = 0;
    for (size_t i = from; i < from + count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

// The system track's level is the mean of the output's channels, mixed down by
// the recorder rather than by the sound server (whose mixes differ by about
// 3 dB between servers): a 440 Hz tone at amplitude 0.5 on both channels of a
// stereo output has an RMS of 0.5/sqrt(2).
TEST(ScreenAudioRecorderLevel, ToneOnAStereoOutputIsRecordedAtTheMeanOfItsChannels)
{
    if (!test::soundServerAvailable())
        KESTROVA_SKIP_MISSING() << "no sound server (run under scripts/with-test-services.sh)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tone = dir.filePath(QStringLiteral("tone440.wav"));
    std::vector<float> stereo;
    // Each mono sample is written twice, as left then right, so 4 s at 48000 Hz gives 384000
    // interleaved values.
    for (const float v : test::tone(440.0, 4.0, 48000, 0.5f))
        stereo.insert(stereo.end(), {v, v});
    ASSERT_TRUE(test::writeWav(tone, stereo, 2, 48000));
    const double expected = 0.5 / std::sqrt(2.0);

    const QString sink = test::uniqueDeviceName(QStringLiteral("level_test_sink"));
    test::LoadedModule module(QStringLiteral("module-null-sink"),
                              {QStringLiteral("sink_name=") + sink, QStringLiteral("channels=2"),
                               QStringLiteral("channel_map=front-left,front-right")});
    ASSERT_TRUE(module.isLoaded());
    const RecordingSessionPaths session = RecordingSessionPaths::make(dir.path());
    int systemActivity = 0;
    ScreenAudioRecorder recorder(
        session, 48000.0, 1.0, 1.0, false, {},
        [&](RecordingCaptureSource source) { systemActivity += source == RecordingCaptureSource::system ? 1 : 0; },
        {}, {sink, nullptr});
    test::runTask(recorder.start(std::nullopt));
    // Playback waits until capture is live, otherwise the tone's start could be lost; this gives
    // up after 5000 ms.
    ASSERT_TRUE(test::processEventsUntil([&] { return systemActivity > 0; }, 5000));

    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=20"), QStringLiteral("-d"), sink, tone});
    // The predicate is never true, so this only pumps events for 2 s while the tone plays.
    test::processEventsUntil([] { return false; }, 2000);
    test::runTask(recorder.stop());
    player.kill();
    player.waitForFinished();

    // A second of the tone, well inside it.
    const std::vector<float> track = test::readWav(session.systemCaptureURL).samples;
    const auto first = std::find_if(track.begin(), track.end(), [](float v) { return std::fabs(v) > 0.01f; });
    // Skips 48000/5 = 9600 frames (200 ms) past the first sample above 0.01 so the tone's onset is
    // left out; if no such sample exists, start lies past the end and the next assertion fails.
    const size_t start = size_t(first - track.begin()) + 48000 / 5;
    ASSERT_GE(track.size(), start + 48000) << track.size() << " samples";
    const double level = rms(track, start, 48000);
    // A level of 0.3536 gives about 0 dB; a 3 dB difference in the mix would fail the 0.5 dB
    // bound.
    const double decibels = 20.0 * std::log10(level / expected);
    EXPECT_LT(std::fabs(decibels), 0.5) << "RMS " << level << ", expected " << expected;
    fprintf(stderr, "system track RMS %.4f (%.2f dB from %.4f)\n", level, decibels, expected);
}

} // namespace
