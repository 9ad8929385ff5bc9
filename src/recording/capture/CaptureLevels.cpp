#include "recording/capture/CaptureLevels.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

float clampedGain(double gain)
{
    if (std::isnan(gain) || gain >= 3.0)
        return 3.0f;
    if (gain < 0.0)
        return 0.0f;
    return static_cast<float>(gain);
}

float normalizedLevel(std::span<const float> samples)
{
    if (samples.empty())
        return 0.0f;
    float peak = 0.0f;
    double sumOfSquares = 0.0;
    for (const float sample : samples) {
        peak = std::max(peak, std::fabs(sample));
        sumOfSquares += double(sample) * double(sample);
    }
    const float rms = static_cast<float>(std::sqrt(sumOfSquares / double(samples.size())));
    if (rms < 0.00001f && peak < 0.00001f)
        return 0.0f;
    const float v = std::clamp(std::max(1.7f * rms, 0.9f * peak), 0.0f, 1.0f);
    return std::sqrt(v);
}

float effectiveGain(float baseGain, float autoFactor, bool autoLevelEnabled)
{
    const float gain = baseGain * (autoLevelEnabled ? autoFactor : 1.0f);
    return std::max(0.0f, std::min(gain, 3.0f));
}

void applyGain(std::span<float> samples, float gain)
{
    if (gain == 1.0f)
        return;
    for (float& sample : samples)
        sample = std::clamp(sample * gain, -1.0f, 1.0f);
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
