#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::devstack {

// Left channel is the local speaker, right channel the remote participants.
inline constexpr const char* kLocalSpeakerKey = "local";
inline constexpr const char* kRemoteSpeakerKey = "remote";

struct Utterance {
    std::string speakerKey;
    std::string text;
    double startSeconds = 0;
    double endSeconds = 0;
};

struct Transcript {
    std::vector<Utterance> utterances;
    std::string text; // one "<speaker>: <words>" line per utterance
};

struct SpeechSpan {
    std::size_t begin = 0; // sample index
    std::size_t end = 0;   // one past the last sample
};

// Energy-based voice activity: the stretches of `samples` worth handing to the
// recogniser. Digital silence and steady low noise give none.
std::vector<SpeechSpan> findSpeechSpans(const std::vector<std::int16_t>& samples, int sampleRate);

// Drops the recogniser's filler and sentence markers and alternate-pronunciation suffixes.
std::string cleanHypothesis(const std::string& hypothesis);

// Interleaves both channels' utterances by start time; consecutive utterances of
// one speaker that follow each other closely become one.
Transcript mergeTranscript(std::vector<Utterance> local, std::vector<Utterance> remote);

} // namespace kestrova::devstack
