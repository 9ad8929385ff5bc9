#include "recording/capture/CaptureLevels.h"

#include "foundation/AppSettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef __SSE__
#include <xmmintrin.h>
#endif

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

namespace {

// Four samples at a time in SSE registers (GCC's vector extensions), so the
// hot loop runs without branches whatever the compiler's vectoriser decides.
namespace lanes {

typedef float Floats __attribute__((vector_size(16)));
typedef int Ints __attribute__((vector_size(16)));
constexpr size_t kWidth = 4;
// Squares are summed in float lanes for at most this many samples, then
// moved into the double total: no precision is lost on long blocks.
constexpr size_t kChunk = 1024;

inline Floats load(const float* p)
{
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, Floats v)
{
    std::memcpy(p, &v, sizeof v);
}

// GCC keeps a select for `a > b ? a : b` (its NaN rule differs from maxps's),
// so SSE's own instructions are named where they exist.
inline Floats maxOf(Floats a, Floats b)
{
#ifdef __SSE__
    return _mm_max_ps(a, b);
#else
    return a > b ? a : b;
#endif
}

inline Floats minOf(Floats a, Floats b)
{
#ifdef __SSE__
    return _mm_min_ps(a, b);
#else
    return a < b ? a : b;
#endif
}

inline Floats magnitude(Floats v)
{
    return Floats(Ints(v) & 0x7fffffff);
}

// limited() on four samples: clipped to [-1, 1], a non-finite one 0.
inline Floats limitedFour(Floats v)
{
    const Floats one = {1.0f, 1.0f, 1.0f, 1.0f};
    const Ints finite = (Ints(v) & 0x7fffffff) < 0x7f800000;
    // A NaN comes out of the clip as anything; the mask makes it 0.
    const Floats clipped = minOf(maxOf(v, -one), one);
    return Floats(Ints(clipped) & finite);
}

struct Meter {
    Floats peak = {};
    Floats chunkSum = {};
    double sum = 0.0;
    float tailPeak = 0.0f;

    void add(Floats v)
    {
        const Floats m = magnitude(v);
        peak = maxOf(m, peak);
        chunkSum += v * v;
    }
    void endChunk()
    {
        sum += (double(chunkSum[0]) + double(chunkSum[1])) + (double(chunkSum[2]) + double(chunkSum[3]));
        chunkSum = Floats{};
    }
    void addTail(float limitedSample) { accumulateLimited(limitedSample, tailPeak, sum); }
    BlockStats stats() const
    {
        return BlockStats{std::max({peak[0], peak[1], peak[2], peak[3], tailPeak}), sum};
    }
};

// Gains, limits and stores the samples, measuring the gained ones into `out`
// and, when given, the incoming ones into `in`.
inline void gainAndMeasure(float* data, size_t count, float gain, Meter* in, Meter& out)
{
    const Floats g = {gain, gain, gain, gain};
    size_t i = 0;
    while (i + kWidth <= count) {
        const size_t chunkEnd = std::min(count - count % kWidth, i + kChunk);
        for (; i < chunkEnd; i += kWidth) {
            const Floats x = load(data + i);
            if (in)
                in->add(limitedFour(x));
            const Floats y = limitedFour(x * g);
            store(data + i, y);
            out.add(y);
        }
        if (in)
            in->endChunk();
        out.endChunk();
    }
    for (; i < count; ++i) {
        if (in)
            in->addTail(limited(data[i]));
        data[i] = limited(data[i] * gain);
        out.addTail(data[i]);
    }
}

} // namespace lanes

} // namespace

float applyGainMeasuringLevel(std::span<float> samples, float gain)
{
    lanes::Meter out;
    lanes::gainAndMeasure(samples.data(), samples.size(), gain, nullptr, out);
    return levelOf(out.stats(), samples.size());
}

float applyGainMeasuringLevels(std::span<float> samples, float gain, float& inputLevel)
{
    lanes::Meter in, out;
    lanes::gainAndMeasure(samples.data(), samples.size(), gain, &in, out);
    inputLevel = levelOf(in.stats(), samples.size());
    return levelOf(out.stats(), samples.size());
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
