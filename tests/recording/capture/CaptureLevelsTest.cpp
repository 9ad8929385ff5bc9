/*
 * Tests the audio level and gain helpers by running tables of cases through each one and comparing
 * with worked values. The level tests pin down the meter formula: the square root of the larger of
 * 1.7 times the rms and 0.9 times the peak, capped at 1, with NaN, infinities and near-silence
 * reading 0. The gain tests check clamping to the range 0 to 3 and to full scale. The fused
 * gain-and-level functions are checked against applyGain followed by normalizedLevel. The
 * smoothing and automatic-factor tests trace the meter's attack and release and the level
 * control's convergence.
 */
#include "recording/capture/CaptureLevels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace kestrova;

namespace {

// One row of the level table: a label for the failure message, the block to measure, and the level
// expected from it.
struct LevelCase {
    const char* name;
    std::vector<float> samples;
    float expected;
};

// A block of count copies of one value, so its rms and its peak both equal that value's magnitude.
std::vector<float> block(size_t count, float value)
{
    return std::vector<float>(count, value);
}

// One value followed by zeros, so the peak stays at that value while the rms falls to
// value/sqrt(count); count must be at least 1.
std::vector<float> spike(size_t count, float value)
{
    std::vector<float> samples(count, 0.0f);
    samples[0] = value;
    return samples;
}

} // namespace

// For example, constant 0.5 gives 1.7*0.5 = 0.85 against 0.9*0.5 = 0.45, so sqrt(0.85); a single
// 1.0 in 100 gives rms 0.1, 1.7*0.1 = 0.17 against 0.9, so sqrt(0.9).
TEST(NormalizedLevel, MatchesTheLevelFormula)
{
    const LevelCase cases[] = {
        {"empty block", {}, 0.0f},
        {"all zeros", block(256, 0.0f), 0.0f},
        {"constant 0.5 is limited to 1.7*rms", block(100, 0.5f), std::sqrt(0.85f)},
        {"one full-scale sample in 100: 0.9*peak beats 1.7*rms", spike(100, 1.0f), std::sqrt(0.9f)},
        {"negative samples count by magnitude", block(10, -0.5f), std::sqrt(0.85f)},
        {"loud block is limited to 1", block(10, 0.9f), 1.0f},
        {"below the silence floor", block(10, 0.000009f), 0.0f},
        // 1.7 * 0.00001 = 0.000017; above the floor even though tiny
        {"just above the silence floor", block(10, 0.00002f), std::sqrt(1.7f * 0.00002f)},
        {"out-of-range samples still give at most 1", block(4, 1.5f), 1.0f},
        // A NaN would otherwise stick in the smoothed display level for good.
        {"a NaN counts as silence", spike(4, std::numeric_limits<float>::quiet_NaN()), 0.0f},
        {"an infinity counts as silence", spike(4, std::numeric_limits<float>::infinity()), 0.0f},
    };
    for (const LevelCase& c : cases)
        EXPECT_NEAR(normalizedLevel(c.samples), c.expected, 1e-5f) << c.name;
}

// 1<<22 samples of 0.01 have rms 0.01, so 1.7*0.01 = 0.017 beats 0.9*0.01 = 0.009 and the level is
// sqrt(0.017), about 0.130.
TEST(NormalizedLevel, SumsSquaresInDoublePrecision)
{
    // Four million small samples: a float running sum would lose precision and give
    // a visibly lower rms.
    std::vector<float> samples(1 << 22, 0.01f);
    const float expected = std::sqrt(1.7f * 0.01f);
    EXPECT_NEAR(normalizedLevel(samples), expected, 1e-4f);
}

// NaN maps to the top of the range and minus infinity to the bottom, so a bad setting never yields
// a negative or non-finite gain.
TEST(ClampedGain, LimitsToZeroThroughThree)
{
    const struct {
        double input;
        float expected;
    } cases[] = {
        {-1.0, 0.0f}, {0.0, 0.0f}, {1.0, 1.0f}, {2.5, 2.5f}, {2.9999, 2.9999f}, {3.0, 3.0f}, {12.0, 3.0f},
        {std::numeric_limits<double>::quiet_NaN(), 3.0f}, {std::numeric_limits<double>::infinity(), 3.0f},
        {-std::numeric_limits<double>::infinity(), 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(clampedGain(c.input), c.expected) << c.input;
}

// With automatic level the gain is base times factor, capped at 3: 1.5*1.5 = 2.25, while 2*3 = 6
// is limited to 3.
TEST(EffectiveGain, UsesTheFactorOnlyWithAutomaticLevel)
{
    const struct {
        float base, factor;
        bool automatic;
        float expected;
    } cases[] = {
        {1.5f, 2.0f, false, 1.5f},
        {1.5f, 1.5f, true, 2.25f},
        {2.0f, 3.0f, true, 3.0f}, // limited to 3
        {0.0f, 3.0f, true, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(effectiveGain(c.base, c.factor, c.automatic), c.expected)
            << c.base << " x " << c.factor << " auto=" << c.automatic;
}

// Finite samples beyond full scale, even 1e12, are clamped to plus or minus 1, whereas NaN and
// infinities become 0 whatever the gain.
TEST(ApplyGain, EveryGainLimitsAndSilencesNonFiniteSamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float gain;
        std::vector<float> input;
        std::vector<float> expected;
    } cases[] = {
        {"gain 1 limits out-of-range samples", 1.0f, {1.5f, -1.5f, 0.25f}, {1.0f, -1.0f, 0.25f}},
        {"gain 1 silences NaN and infinities", 1.0f, {nan, inf, -inf, 1e12f, 0.5f}, {0.0f, 0.0f, 0.0f, 1.0f, 0.5f}},
        {"gain 2 silences NaN and infinities", 2.0f, {nan, inf, -inf, -1e12f, 0.25f}, {0.0f, 0.0f, 0.0f, -1.0f, 0.5f}},
        {"gain 1.01 limits them", 1.01f, {1.5f, -1.5f, 0.5f}, {1.0f, -1.0f, 0.505f}},
        {"gain 2 doubles and limits", 2.0f, {0.25f, -0.75f}, {0.5f, -1.0f}},
        {"gain 0 silences", 0.0f, {0.3f, -0.9f}, {0.0f, 0.0f}},
    };
    // Each case works on its own copy, so the table stays unchanged for later rows.
    for (const auto& c : cases) {
        std::vector<float> samples = c.input;
        applyGain(samples, c.gain);
        ASSERT_EQ(samples.size(), c.expected.size());
        for (size_t i = 0; i < samples.size(); ++i)
            EXPECT_FLOAT_EQ(samples[i], c.expected[i]) << c.name << " sample " << i;
    }
}

TEST(ApplyGainMeasuringLevel, EqualsGainThenLevel)
{
    // 1001 points from -1.2 at i = 0 to 1.2 at i = 1000, so both ends start out of range and gain
    // 2 clips a wider stretch.
    std::vector<float> ramp(1001);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = -1.2f + 2.4f * float(i) / float(ramp.size() - 1);
    // Several thousand samples: the sums are taken in parts on the way.
    std::vector<float> longSine(5003);
    for (size_t i = 0; i < longSine.size(); ++i)
        longSine[i] = 0.8f * std::sin(0.013f * float(i));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        std::vector<float> samples;
        float gain;
    } cases[] = {
        {"unity gain limits out-of-range samples", {1.5f, -0.2f, 0.1f}, 1.0f},
        {"non-finite samples", {std::numeric_limits<float>::quiet_NaN(), 0.5f, -std::numeric_limits<float>::infinity()}, 1.0f},
        {"ramp with clipping", ramp, 2.0f},
        {"ramp attenuated", ramp, 0.3f},
        {"odd length tail", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, -0.9f, 0.05f}, 1.7f},
        {"silence", block(33, 0.0f), 2.0f},
        // Blocks are worked four samples at a time: a special value in each
        // position of a group, and in the leftover samples.
        {"non-finite and out-of-range samples in every position",
         {nan, 0.2f, -inf, 1e30f, -3.0f, inf, 0.4f, -nan, 0.7f, -0.1f, inf, nan, 0.3f, -1e30f, nan},
         1.5f},
        {"a sample the gain takes beyond the largest float", {3e38f, -3e38f, 0.1f, 0.2f, -0.3f}, 3.0f},
        {"longer than the parts the sums are taken in", longSine, 1.4f},
        {"longer block attenuated", longSine, 0.5f},
        {"empty", {}, 2.0f},
    };
    // The fused call must give both the same samples and the same level as doing applyGain and
    // normalizedLevel separately.
    for (const auto& c : cases) {
        std::vector<float> separate = c.samples;
        applyGain(separate, c.gain);
        const float expected = normalizedLevel(separate);
        std::vector<float> fused = c.samples;
        EXPECT_NEAR(applyGainMeasuringLevel(fused, c.gain), expected, 1e-6f) << c.name;
        EXPECT_EQ(fused, separate) << c.name;
        // And with the level of the samples as they came, from the same pass.
        std::vector<float> both = c.samples;
        // Starts at -1, which no level can be, so a call that never writes the input level fails
        // the check below.
        float inputLevel = -1.0f;
        EXPECT_NEAR(applyGainMeasuringLevels(both, c.gain, inputLevel), expected, 1e-6f) << c.name;
        EXPECT_NEAR(inputLevel, normalizedLevel(c.samples), 1e-6f) << c.name;
        EXPECT_EQ(both, separate) << c.name;
    }
}

// A rise takes 0.75 of the new level and 0.25 of the old, a fall 0.1 new and 0.9 old; 0.4 rising
// to 0.8 gives 0.75*0.8 + 0.25*0.4 = 0.7.
TEST(SmoothedLevel, AttacksFastAndReleasesSlowly)
{
    const struct {
        float previous, output, expected;
    } cases[] = {
        {0.0f, 1.0f, 0.75f},  // rising: 0.75 new + 0.25 old
        {0.4f, 0.8f, 0.7f},
        {1.0f, 0.0f, 0.9f},   // falling: 0.1 new + 0.9 old
        {0.5f, 0.5f, 0.5f},   // equal counts as falling, same value
    };
    for (const auto& c : cases)
        EXPECT_NEAR(smoothedLevel(c.previous, c.output), c.expected, 1e-6f) << c.previous << " -> " << c.output;
}

// Each step keeps 0.88 of the factor and adds 0.12 of a target near 0.42 divided by the input
// level: input 0.21 targets 2, so 0.88 + 0.24 = 1.12.
TEST(UpdatedAutoFactor, FollowsTheLevelControlRules)
{
    const struct {
        const char* name;
        float current, inputLevel, outputLevel, baseGain, expected;
    } cases[] = {
        {"silence keeps 1 fixed", 1.0f, 0.01f, 0.01f, 1.0f, 1.0f},
        {"silence drifts back towards 1", 2.0f, 0.01f, 0.01f, 1.0f, 1.985f},
        {"moves 12% towards 0.42/Lin", 1.0f, 0.21f, 0.5f, 1.0f, 1.12f},
        {"clipping guard caps the target", 1.0f, 0.21f, 0.9f, 1.0f, 0.97f},
        {"quiet but not silent asks for gain 3", 1.0f, 0.035f, 0.1f, 1.0f, 0.88f + 0.12f * 3.0f},
        {"desired gain is at least 0.55", 1.0f, 0.95f, 0.5f, 1.0f, 0.88f + 0.12f * 0.55f},
        {"zero base gain counts as 0.01", 1.0f, 0.5f, 0.5f, 0.0f, 0.88f + 0.12f * 3.0f},
        {"target divided by the base gain", 1.0f, 0.21f, 0.5f, 2.0f, 1.0f},
        {"target at least 0.35", 1.0f, 0.95f, 0.5f, 3.0f, 0.88f + 0.12f * 0.35f},
        {"result never below 0.35", 0.35f, 0.21f, 0.95f, 1.0f, 0.35f},
        {"result never above 3", 3.0f, 0.035f, 0.1f, 1.0f, 3.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(updatedAutoFactor(c.current, c.inputLevel, c.outputLevel, c.baseGain), c.expected, 1e-5f) << c.name;
}

// A steady input of 0.2 targets 0.42/0.2 = 2.1, and f = 0.88f + 0.12*2.1 holds only at f = 2.1.
TEST(UpdatedAutoFactor, SettlesWhereTheGainedLevelIsAbout042)
{
    // A steady input at level 0.2 with base gain 1: the factor converges to 2.1.
    float factor = 1.0f;
    // Each step closes 12% of the remaining gap, so after 200 steps the gap from 1.0 has shrunk by
    // 0.88^200, far below the tolerance.
    for (int i = 0; i < 200; ++i)
        factor = updatedAutoFactor(factor, 0.2f, 0.2f * factor, 1.0f);
    EXPECT_NEAR(factor, 2.1f, 1e-3f);
}
