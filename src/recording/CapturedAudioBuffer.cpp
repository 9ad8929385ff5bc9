/*
 * Turns one captured PCM buffer, in any layout and sample type it supports, into mono floats.
 * extractMonoSamples rejects buffers it cannot read, then runs averageChannels for the buffer's
 * sample type. averageChannels converts each sample through sampleToFloat and averages across the
 * channels, so every format lands on the same nominal [-1, 1] scale.
 */
#include "recording/CapturedAudioBuffer.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {
// Assumes the caller has already checked frameCount, the channel count and the planes. Interleaved
// data reads frame i of channel c at i × channels + c. Planar data is summed plane by plane into
// the output and divided once at the end. Example: a stereo int16 frame (32767, 0) gives (1.0 +
// 0.0) / 2 = 0.5.
template <typename T>
std::vector<float> averageChannels(const CapturedAudioBuffer& buffer, int channels)
{
    const auto n = std::size_t(buffer.frameCount);
    std::vector<float> mono(n, 0.0f);
    if (buffer.interleaved) {
        const T* data = static_cast<const T*>(buffer.planes[0]);
        for (std::size_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += sampleToFloat(data[i * std::size_t(channels) + std::size_t(c)]);
            mono[i] = sum / float(channels);
        }
        return mono;
    }
    for (int c = 0; c < channels; ++c) {
        const T* plane = static_cast<const T*>(buffer.planes[std::size_t(c)]);
        for (std::size_t i = 0; i < n; ++i)
            mono[i] += sampleToFloat(plane[i]);
    }
    // For mono the sum already is the sample, so the division is skipped.
    if (channels > 1) {
        for (float& v : mono)
            v /= float(channels);
    }
    return mono;
}
} // namespace

std::optional<MonoSamples> extractMonoSamples(const CapturedAudioBuffer& buffer)
{
    if (buffer.frameCount <= 0 || !(buffer.sampleRate > 0) || !std::isfinite(buffer.sampleRate))
        return std::nullopt;
    // A channel count of zero or below is read as mono, so the average never divides by zero and
    // only one plane is needed.
    const int channels = std::max(1, buffer.channelCount);
    const std::size_t planesNeeded = buffer.interleaved ? 1 : std::size_t(channels);
    if (buffer.planes.size() < planesNeeded)
        return std::nullopt;
    // Only the planes the layout uses are checked for null; any further entries in the vector are
    // ignored.
    if (std::any_of(buffer.planes.begin(), buffer.planes.begin() + qsizetype(planesNeeded),
                    [](const void* p) { return p == nullptr; }))
        return std::nullopt;

    MonoSamples result;
    result.sampleRate = buffer.sampleRate;
    switch (buffer.sampleFormat) {
    case CapturedSampleFormat::float32:
        result.samples = averageChannels<float>(buffer, channels);
        break;
    case CapturedSampleFormat::int16:
        result.samples = averageChannels<qint16>(buffer, channels);
        break;
    case CapturedSampleFormat::int32:
        result.samples = averageChannels<qint32>(buffer, channels);
        break;
    case CapturedSampleFormat::other:
        return std::nullopt;
    }
    return result;
}

} // namespace kestrova
