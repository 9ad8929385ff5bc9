#include "recording/capture/DriftResampler.h"
#include "recording/capture/TrackClock.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace kestrova;

namespace {

constexpr double kRate = 48000.0;
constexpr qint64 kBlock = 960;

// A source on its own clock, delivered in 20 ms blocks with capture moments as
// the sound server gives them: pinned to the truth every second or so with a
// few milliseconds of error, and carried forward at the nominal rate between.
// Each block is placed as the recorder places it; the track's length follows
// the ratios asked for.
struct SimulatedTrack {
    double ppm = 0;
    double worstLagAfterSettling = 0; // seconds, either way
    double largestRatioStep = 0;
    qint64 silenceAfterFirst = 0;
    qint64 dropped = 0;
    double track = 0; // frames written
    double seconds = 0;
};

// How far a sampled sine strays from x[n] = 2 cos(w) x[n-1] - x[n-2] between
// `from` and `to`: a seam, a cut or a repeated sample breaks it by far more
// than the filter's own error.
double largestSineBreak(const std::vector<float>& x, double w, size_t from, size_t to)
{
    double worst = 0;
    for (size_t i = std::max<size_t>(from, 2); i < to; ++i)
        worst = std::max(worst, std::fabs(double(x[i]) - (2.0 * std::cos(w) * x[i - 1] - x[i - 2])));
    return worst;
}

SimulatedTrack simulate(double sourcePpm, double seconds, double jitter, unsigned seed = 1,
             std::optional<std::pair<double, double>> quiet = std::nullopt, TrackClock* reuse = nullptr)
{
    TrackClock own(kRate);
    TrackClock& clock = reuse ? *reuse : own;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> error(-jitter, jitter);
    const double sourceRate = kRate * (1.0 + sourcePpm * 1e-6);
    SimulatedTrack run;
    double anchorTime = -100, anchorIndex = 0, previousRatio = 0;
    qint64 index = 0;
    bool first = true;
    for (double truth = 0.3; truth < seconds; truth = 0.3 + double(index) / sourceRate) {
        if (quiet && truth >= quiet->first && truth < quiet->second) {
            // Nothing delivered; the source's frames of this while never exist.
            index = qint64(std::ceil((quiet->second - 0.3) * sourceRate)) + 1;
            anchorTime = -100;
            continue;
        }
        if (truth - anchorTime > 1.0) {
            anchorTime = truth + error(random);
            anchorIndex = double(index);
        }
        const double capturedAt = anchorTime + (double(index) - anchorIndex) / kRate;
        const TrackClock::Step step = clock.place(capturedAt, kBlock, qint64(run.track));
        if (!first)
            run.silenceAfterFirst += step.silenceBefore;
        run.track += double(step.silenceBefore);
        run.dropped += step.dropFromStart;
        run.track += double(kBlock - step.dropFromStart) * step.ratio;
        if (!first)
            run.largestRatioStep = std::max(run.largestRatioStep, std::fabs(step.ratio - previousRatio));
        previousRatio = step.ratio;
        first = false;
        index += kBlock;
        const double lag = (0.3 + double(index) / sourceRate) - run.track / kRate;
        if (truth > 20.0)
            run.worstLagAfterSettling = std::max(run.worstLagAfterSettling, std::fabs(lag));
    }
    run.ppm = clock.measuredPpm();
    run.seconds = seconds;
    return run;
}

TEST(TrackClock, MeasuresTheSourcesRateAndKeepsTheTrackOnTheClockThroughJitter)
{
    const struct {
        double ppm;
        double jitter;
    } cases[] = {{0, 0}, {1000, 0.005}, {-1000, 0.005}, {100, 0.01}, {-250, 0.01}, {4000, 0.002}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, jitter " << c.jitter);
        const SimulatedTrack run = simulate(c.ppm, 120.0, c.jitter);
        EXPECT_NEAR(run.ppm, c.ppm, 30.0);
        // Within a few milliseconds of the clock all along, without a cut or
        // inserted silence, by ratio steps no ear follows.
        EXPECT_LT(run.worstLagAfterSettling, 0.006);
        EXPECT_EQ(run.silenceAfterFirst, 0);
        EXPECT_LT(run.largestRatioStep, 0.00003);
        // The track is as long as the recording, whatever the source delivered.
        EXPECT_NEAR(run.track / kRate, run.seconds, 0.03);
    }
}

TEST(TrackClock, FirstAudioGoesWhereItWasCaptured)
{
    TrackClock late(kRate);
    const TrackClock::Step quietSinceTheStart = late.place(1.5, kBlock, 0);
    EXPECT_EQ(quietSinceTheStart.silenceBefore, 72000);
    EXPECT_EQ(quietSinceTheStart.dropFromStart, 0);

    // Captured 5 ms before the recording began: that much is not the recording's.
    TrackClock early(kRate);
    const TrackClock::Step beforeTheStart = early.place(-0.005, kBlock, 0);
    EXPECT_EQ(beforeTheStart.silenceBefore, 0);
    EXPECT_EQ(beforeTheStart.dropFromStart, 240);
    TrackClock wellBefore(kRate);
    EXPECT_EQ(wellBefore.place(-1.0, kBlock, 0).dropFromStart, kBlock);
}

TEST(TrackClock, AStretchWithoutDeliveryIsSilenceAndTheMeasuredRateCarriesOn)
{
    // A slow source that goes quiet from 40 s to 44 s: exactly the quiet
    // stretch (its 4 s, give or take the lag the drift left) is silence.
    const SimulatedTrack run = simulate(-800, 90.0, 0.003, 7, std::pair{40.0, 44.0});
    // (The simulation's last block before the stretch ends up to 20 ms into it.)
    EXPECT_NEAR(double(run.silenceAfterFirst) / kRate, 4.0 - 0.01, 0.015);
    EXPECT_NEAR(run.ppm, -800, 40.0);
    EXPECT_LT(run.worstLagAfterSettling, 0.008);
}

TEST(TrackClock, ANewDeviceIsMeasuredAfresh)
{
    TrackClock clock(kRate);
    simulate(1500, 30.0, 0.002, 3, std::nullopt, &clock);
    EXPECT_NEAR(clock.measuredPpm(), 1500, 60.0);
    clock.restart();
    EXPECT_EQ(clock.measuredPpm(), 0.0);
}

// Output frames for `input` frames at `ratio`, after the filter's delay.
TEST(DriftResampler, OutputFollowsTheRatio)
{
    for (const double ratio : {1.0, 1.001, 0.999, 1.004}) {
        SCOPED_TRACE(ratio);
        DriftResampler resampler(48000);
        resampler.setRatio(ratio);
        std::vector<float> input(960, 0.25f), output;
        qint64 in = 0;
        for (int i = 0; i < 1500; ++i) { // 30 s, the ratio set with every block
            resampler.setRatio(ratio);
            ASSERT_TRUE(resampler.process(input, output));
            in += qint64(input.size());
        }
        const double expected = double(in) * ratio;
        EXPECT_NEAR(double(output.size()) + double(resampler.pendingFrames()) * ratio, expected, 3.0);
        resampler.flush(output);
        EXPECT_NEAR(double(output.size()), expected, 40.0);
    }
}

TEST(DriftResampler, ASineStaysUnbrokenAsTheRatioChangesEveryBlock)
{
    DriftResampler resampler(48000);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> ratio(0.998, 1.002);
    const double w = 2.0 * M_PI * 440.0 / 48000.0;
    std::vector<float> output, block(960);
    qint64 n = 0;
    for (int i = 0; i < 250; ++i) {
        for (float& x : block)
            x = float(0.5 * std::sin(w * double(n++)));
        resampler.setRatio(ratio(random));
        ASSERT_TRUE(resampler.process(block, output));
    }
    ASSERT_GT(output.size(), 200000u);
    EXPECT_LT(largestSineBreak(output, w, 200, output.size() - 200), 1e-3);
    double peak = 0;
    for (size_t i = 200; i < output.size(); ++i)
        peak = std::max(peak, std::fabs(double(output[i])));
    EXPECT_NEAR(peak, 0.5, 0.01);
}

// The capture's loop: each block placed where the track stands with the frames
// the filter still holds counted in, the ratio the clock asks for set, and the
// block filtered. Sources on clocks of their own, their blocks of varying sizes
// as PipeWire delivers them (some shorter than the filter), capture moments
// with the server's jitter: a tone comes out unbroken, the ratio glides without
// hunting, and the finished track ends where the clock puts its last frame.
TEST(DriftResampler, KeepsATrackOnTheClockInTheCapturesLoop)
{
    const struct {
        double ppm;
        std::vector<qint64> blocks;
    } cases[] = {
        {160, {960}},
        {-1000, {1024, 512, 2048, 256}},
        {50, {441, 1, 960, 7, 2048, 3, 333}},
        {4000, {256, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.blocks.size() << " block sizes");
        TrackClock clock(kRate);
        DriftResampler resampler(48000);
        std::mt19937 random(11);
        std::uniform_real_distribution<double> error(-0.003, 0.003);
        const double sourceRate = kRate * (1.0 + c.ppm * 1e-6);
        const double w = 2.0 * M_PI * 1000.0 / sourceRate;
        std::vector<float> track, block;
        qint64 index = 0, silenceAfterFirst = 0;
        double anchorTime = -100, anchorIndex = 0, furthestFromTheDrift = 0;
        size_t toneStart = 0;
        for (size_t b = 0; double(index) < 60.0 * sourceRate; ++b) {
            const qint64 frames = c.blocks[b % c.blocks.size()];
            const double truth = 0.3 + double(index) / sourceRate;
            if (truth - anchorTime > 1.0) {
                anchorTime = truth + error(random);
                anchorIndex = double(index);
            }
            const double capturedAt = anchorTime + (double(index) - anchorIndex) / kRate;
            const TrackClock::Step step =
                clock.place(capturedAt, frames, qint64(track.size()) + resampler.pendingFrames());
            if (step.silenceBefore > 0) {
                // Silence goes through the filter at an even ratio, as the capture writes it.
                if (b > 0)
                    silenceAfterFirst += step.silenceBefore;
                resampler.setRatio(1.0);
                ASSERT_TRUE(resampler.process(std::vector<float>(size_t(step.silenceBefore), 0.0f), track));
                toneStart = size_t(step.silenceBefore);
            }
            if (truth > 20.0)
                furthestFromTheDrift = std::max(furthestFromTheDrift, std::fabs(step.ratio * (1.0 + c.ppm * 1e-6) - 1.0));
            resampler.setRatio(step.ratio);
            block.resize(size_t(frames));
            for (float& x : block)
                x = float(0.5 * std::sin(w * double(index++)));
            ASSERT_TRUE(resampler.process(block, track));
        }
        resampler.flush(track);
        EXPECT_EQ(silenceAfterFirst, 0);
        EXPECT_NEAR(clock.measuredPpm(), c.ppm, 30.0);
        // Once the rate is measured, the ratio is its inverse and a pull of a
        // few milliseconds' lag, far inside the filter's bound of 1%.
        EXPECT_LT(furthestFromTheDrift, 0.001);
        EXPECT_NEAR(double(track.size()) / kRate, 0.3 + double(index) / sourceRate, 0.006);
        // The tone's frequency in the track moves with the ratio by far less
        // than a seam, a cut or a repeated frame would break it.
        ASSERT_GT(track.size(), toneStart + 2000);
        EXPECT_LT(largestSineBreak(track, 2.0 * M_PI * 1000.0 / kRate, toneStart + 100, track.size() - 100), 1e-3);
    }
}

// What the filter does to a tone while it moves the track: each output frame
// is the tone at the input position the ratio puts it at. The error is the
// read position rounded to 1/2048 frame (5e-4 of the tone at 8 kHz, -66 dB)
// and the filter's roll-off towards the top of the band; a frame or a phase
// off, or a filter that is not flat, is far above these bounds.
TEST(DriftResampler, KeepsTonesAcrossTheBandAtAFixedRatio)
{
    const struct {
        double hz;
        double largestError; // of the tone's amplitude
    } cases[] = {
        {100, 1e-4}, {1000, 3e-4}, {4000, 1e-3}, {8000, 2e-3}, {12000, 3e-3}, {16000, 1e-2},
    };
    for (const double ratio : {1.003, 0.997}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << ratio);
            const double w = 2.0 * M_PI * c.hz / 48000.0;
            DriftResampler resampler(48000);
            std::vector<float> output, block(960);
            qint64 n = 0;
            for (int i = 0; i < 50; ++i) {
                for (float& x : block)
                    x = float(0.5 * std::sin(w * double(n++)));
                resampler.setRatio(ratio);
                ASSERT_TRUE(resampler.process(block, output));
            }
            double worst = 0;
            for (size_t m = 1000; m + 1000 < output.size(); ++m)
                worst = std::max(worst, std::fabs(double(output[m]) - 0.5 * std::sin(w * double(m) / ratio)));
            EXPECT_LT(worst / 0.5, c.largestError);
        }
    }
}

// A track on time passes through untouched; when it first needs a ratio the
// filter takes over where the track stands: the same samples at the same
// places, no seam, and nothing added to or taken from the timeline.
TEST(DriftResampler, TakesOverFromPassingThroughWithoutASeamOrAShift)
{
    const double w = 2.0 * M_PI * 6000.0 / 48000.0;
    const auto sine = [w](qint64 n) { return 0.5 * std::sin(w * double(n)); };
    // Block sizes that are not all multiples of the history kept, and one
    // smaller than it just before the switch.
    for (const qint64 lastBlock : {qint64(960), qint64(20), qint64(1)}) {
        SCOPED_TRACE(lastBlock);
        DriftResampler resampler(48000);
        std::vector<float> output;
        qint64 n = 0;
        const auto feed = [&](qint64 frames) {
            std::vector<float> block(size_t(frames), 0.0f);
            for (float& x : block)
                x = float(sine(n++));
            ASSERT_TRUE(resampler.process(block, output));
        };
        for (int i = 0; i < 20; ++i) {
            resampler.setRatio(1.0);
            feed(960);
        }
        feed(lastBlock);
        ASSERT_EQ(qint64(output.size()), n) << "passed through as it came";
        ASSERT_EQ(resampler.pendingFrames(), 0);
        const qint64 switchedAt = n;
        // A ratio so close to 1 that the timeline moves by well under a
        // frame over these blocks.
        for (int i = 0; i < 20; ++i) {
            resampler.setRatio(1.00001);
            EXPECT_NEAR(double(output.size() + size_t(resampler.pendingFrames())), double(n), 1.0) << "block " << i;
            feed(960);
            EXPECT_NEAR(double(output.size() + size_t(resampler.pendingFrames())), double(n), 1.0) << "block " << i;
        }
        // Around the switch the ratio has moved nothing yet and the filter
        // reads whole frames: the samples come out as they went in. A frame
        // off would be 0.3; a filter started without the samples before the
        // switch, over 1e-3.
        ASSERT_GE(qint64(output.size()), switchedAt + 960);
        double worst = 0;
        for (qint64 k = switchedAt - 100; k < switchedAt + 48; ++k)
            worst = std::max(worst, std::fabs(double(output[size_t(k)]) - sine(k)));
        EXPECT_LT(worst, 1e-4) << "each sample where it was";
        resampler.flush(output);
        EXPECT_NEAR(double(output.size()), double(n), 2.0);
    }
}

} // namespace
