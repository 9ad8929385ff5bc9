#include "recording/capture/CaptureLevels.h"

#include "foundation/AppSettings.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

float clampedGain(double gain)
{
    return static_cast<float>(AppSettings::clampedGain(gain));
}

namespace {

// Peak and sum of squares (in double) with four independent accumulators, so
// the loop is not one long dependency chain.
struct BlockStats {
    float peak = 0.0f;
    double sumOfSquares = 0.0;
};

// A sample the track may hold: a non-finite one becomes silence and anything
// beyond full scale is clipped, whatever the gain.
inline float limited(float sample)
{
    return std::isfinite(sample) ? std::min(std::max(sample, -1.0f), 1.0f) : 0.0f;
}

// For a sample already limited.
inline void accumulateLimited(float sample, float& peak, double& sum)
{
    const float magnitude = std::fabs(sample);
    peak = magnitude > peak ? magnitude : peak;
    sum += double(sample) * double(sample);
}

inline void accumulate(float sample, float& peak, double& sum)
{
    accumulateLimited(limited(sample), peak, sum);
}

template <typename Transform>
BlockStats measure(float* samples, size_t count, Transform transform)
{
    float p0 = 0, p1 = 0, p2 = 0, p3 = 0;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        accumulate(transform(samples[i]), p0, s0);
        accumulate(transform(samples[i + 1]), p1, s1);
        accumulate(transform(samples[i + 2]), p2, s2);
        accumulate(transform(samples[i + 3]), p3, s3);
    }
    for (; i < count; ++i)
        accumulate(transform(samples[i]), p0, s0);
    return BlockStats{std::max(std::max(p0, p1), std::max(p2, p3)), (s0 + s1) + (s2 + s3)};
}

float levelOf(const BlockStats& stats, size_t count)
{
    if (count == 0)
        return 0.0f;
    const float rms = static_cast<float>(std::sqrt(stats.sumOfSquares / double(count)));
    if (rms < 0.00001f && stats.peak < 0.00001f)
        return 0.0f;
    const float v = std::clamp(std::max(1.7f * rms, 0.9f * stats.peak), 0.0f, 1.0f);
    return std::sqrt(v);
}

} // namespace

float normalizedLevel(std::span<const float> samples)
{
    // measure() writes through the pointer only when the transform does.
    float* data = const_cast<float*>(samples.data());
    return levelOf(measure(data, samples.size(), [](const float& v) { return v; }), samples.size());
}

float applyGainMeasuringLevel(std::span<float> samples, float gain)
{
    // Gain, limit, store and measure the stored value in the same pass.
    const BlockStats stats = measure(samples.data(), samples.size(), [gain](float& sample) {
        sample = limited(sample * gain);
        return sample;
    });
    return levelOf(stats, samples.size());
}

float applyGainMeasuringLevels(std::span<float> samples, float gain, float& inputLevel)
{
    // Both measurements and the gain in one pass, four lanes each.
    float in[4] = {}, out[4] = {};
    double inSum[4] = {}, outSum[4] = {};
    float* data = samples.data();
    const size_t count = samples.size();
    const auto step = [&](size_t i, size_t lane) {
        const float x = limited(data[i]);
        accumulateLimited(x, in[lane], inSum[lane]);
        const float y = limited(data[i] * gain);
        data[i] = y;
        accumulateLimited(y, out[lane], outSum[lane]);
    };
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        step(i, 0);
        step(i + 1, 1);
        step(i + 2, 2);
        step(i + 3, 3);
    }
    for (; i < count; ++i)
        step(i, 0);
    const auto stats = [](const float* peak, const double* sum) {
        return BlockStats{std::max(std::max(peak[0], peak[1]), std::max(peak[2], peak[3])), (sum[0] + sum[1]) + (sum[2] + sum[3])};
    };
    inputLevel = levelOf(stats(in, inSum), count);
    return levelOf(stats(out, outSum), count);
}

float effectiveGain(float baseGain, float autoFactor, bool autoLevelEnabled)
{
    const float gain = baseGain * (autoLevelEnabled ? autoFactor : 1.0f);
    return std::max(0.0f, std::min(gain, 3.0f));
}

void applyGain(std::span<float> samples, float gain)
{
    for (float& sample : samples)
        sample = limited(sample * gain);
}

float smoothedLevel(float previousLevel, float outputLevel)
{
    if (outputLevel > previousLevel)
        return 0.75f * outputLevel + 0.25f * previousLevel;
    return 0.1f * outputLevel + 0.9f * previousLevel;
}

float updatedAutoFactor(float current, float inputLevel, float outputLevel, float baseGain)
{
    float next;
    if (inputLevel < 0.03f) {
        next = 0.985f * current + 0.015f;
    } else {
        float desired;
        if (inputLevel <= 0.04f || 0.42f / inputLevel >= 3.0f)
            desired = 3.0f;
        else
            desired = std::max(0.42f / inputLevel, 0.55f);
        const float base = baseGain <= 0.01f ? 0.01f : baseGain;
        float target = std::clamp(desired / base, 0.35f, 3.0f);
        if (outputLevel > 0.88f)
            target = std::min(target, 0.75f * current);
        next = 0.88f * current + 0.12f * target;
    }
    return std::max(0.35f, std::min(next, 3.0f));
}

} // namespace kestrova
