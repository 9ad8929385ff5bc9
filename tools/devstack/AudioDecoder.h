#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::devstack {

struct AudioDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An uploaded recording as 16-bit mono tracks at the recogniser's rate.
struct DecodedAudio {
    int sampleRate = 0;
    std::vector<std::int16_t> left;  // the local speaker (or the only channel)
    std::vector<std::int16_t> right; // the remote participants; empty for mono input
    double durationSeconds() const { return sampleRate ? double(left.size()) / sampleRate : 0.0; }
};

// Decodes any audio FFmpeg reads (M4A/AAC, WAV, ...) and resamples each of the
// first two channels separately to `sampleRate`. Throws AudioDecodeError.
DecodedAudio decodeAudioFile(const std::string& path, int sampleRate = 16000);

} // namespace kestrova::devstack
