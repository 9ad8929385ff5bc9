/*
 * Resamples a mono float buffer by linear interpolation between neighbouring input samples.
 */
#include "recording/SampleRateConverter.h"

#include <algorithm>
#include <cmath>

namespace kestrova::SampleRateConverter {

std::vector<float> resample(const std::vector<float>& samples, double from, double to)
{
    if (samples.empty())
        return {};
    if (std::abs(from - to) <= 0.1)
        return samples;
    // A rate that is not a positive number cannot be converted from or to.
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        return {};
    const double ratio = to / from;
    // The output length is the input length scaled by the rate ratio, rounded: 480 samples from
    // 48000 to 16000 Hz give 160.
    const double count = std::round(ratio * double(samples.size()));
    if (count <= 0)
        return {};
    const auto m = std::size_t(count);
    const std::size_t last = samples.size() - 1;
    std::vector<float> output(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double p = double(i) / ratio;
        // Both neighbours are clamped to the last sample, so positions past the end hold it. For 2
        // samples upsampled twice, i = 3 gives p = 1.5 and k = next = 1.
        const auto k = std::min(std::size_t(std::floor(p)), last);
        const std::size_t next = std::min(last, k + 1);
        const float t = float(p - double(k));
        output[i] = (1.0f - t) * samples[k] + t * samples[next];
    }
    return output;
}

} // namespace kestrova::SampleRateConverter
