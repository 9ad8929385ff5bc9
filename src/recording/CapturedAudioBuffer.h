#pragma once

#include <QtGlobal>
#include <optional>
#include <vector>

namespace kestrova {

enum class CapturedSampleFormat { float32, int16, int32, other };

// One buffer of PCM as the sound server delivered it, described by value so the
// capture engine does not depend on the sound server's own types. The planes are
// borrowed: they must stay valid while the buffer is used.
struct CapturedAudioBuffer {
    qint64 frameCount = 0;
    double sampleRate = 0;
    int channelCount = 1;
    CapturedSampleFormat sampleFormat = CapturedSampleFormat::float32;
    // Interleaved: planes[0] holds frameCount × channelCount samples.
    // Per channel: one plane per channel, frameCount samples each.
    bool interleaved = false;
    std::vector<const void*> planes;
};

struct MonoSamples {
    std::vector<float> samples;
    double sampleRate = 0;
};

// Averages the buffer's channels into mono 32-bit floats (16-bit values scaled by
// 1/32767, 32-bit values by 2^-31). Gives nothing for a buffer it cannot read:
// no frames, no rate, another sample format, or missing planes.
std::optional<MonoSamples> extractMonoSamples(const CapturedAudioBuffer& buffer);

// One sample as a float in nominal [-1, 1]; the scales every reader of captured
// PCM shares.
inline float sampleToFloat(float v) { return v; }
inline float sampleToFloat(qint16 v) { return float(v) / 32767.0f; }
inline float sampleToFloat(qint32 v) { return float(double(v) * (1.0 / 2147483648.0)); }

} // namespace kestrova
