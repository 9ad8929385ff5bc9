#pragma once

#include <vector>

namespace kestrova {

namespace SampleRateConverter {

// Linear interpolation from `from` Hz to `to` Hz, without low-pass filtering.
// Rates within 0.1 Hz of each other return the input unchanged.
std::vector<float> resample(const std::vector<float>& samples, double from, double to);

} // namespace SampleRateConverter

} // namespace kestrova
