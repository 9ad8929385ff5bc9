#pragma once

#include <QString>

namespace kestrova {

// Opens a finished ".m4a" and checks that it holds exactly one AAC audio stream
// with `channels` channels at `sampleRate` Hz lasting `seconds` (give or take two
// AAC frames). Capture tracks are only deleted once their encodes pass this.
// Throws "AudioTranscoder" -11 "Encoded audio does not match its source: "
// followed by the file and what differs.
void verifyEncodedAudio(const QString& path, int channels, int sampleRate, double seconds);

} // namespace kestrova
