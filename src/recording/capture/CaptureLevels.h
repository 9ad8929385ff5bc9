#pragma once

#include <span>

namespace kestrova {

// The per-buffer arithmetic of the capture engine, free of any state.

// A user's gain as the engine holds it: [0, 3]; NaN and anything from 3 up is 3.
float clampedGain(double gain);

// Display level of a block: 0 for an empty or silent block, otherwise
// sqrt(min(1, max(1.7 × rms, 0.9 × peak))); samples are measured as limited by
// applyGain, so a non-finite one counts as 0.
float normalizedLevel(std::span<const float> samples);

// The gain actually applied: base × (automatic factor when enabled), in [0, 3].
float effectiveGain(float baseGain, float autoFactor, bool autoLevelEnabled);

// Multiplies in place and limits to [-1, 1], at every gain (1 included); a
// non-finite sample becomes 0, so no track ever holds one.
void applyGain(std::span<float> samples, float gain);

// applyGain followed by normalizedLevel of the gained samples, in one pass
// over the samples (the capture path's hot loop).
float applyGainMeasuringLevel(std::span<float> samples, float gain);

// normalizedLevel of the samples as they come (into `inputLevel`), then
// applyGainMeasuringLevel, all in one pass.
float applyGainMeasuringLevels(std::span<float> samples, float gain, float& inputLevel);

// Fast attack, slow release.
float smoothedLevel(float previousLevel, float outputLevel);

// One step of the automatic level control towards a gained level of 0.42,
// returning the next factor in [0.35, 3].
float updatedAutoFactor(float current, float inputLevel, float outputLevel, float baseGain);

} // namespace kestrova
