#pragma once

#include "Transcript.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct ps_decoder_s;

namespace kestrova::devstack {

struct RecognizerError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One PocketSphinx decoder (US English, 16 kHz). Not shareable between threads:
// each transcription thread owns one.
class SpeechRecognizer {
public:
    static constexpr int kSampleRate = 16000;

    // `modelDir` holds "en-us/", "en-us.lm.bin" and "cmudict-en-us.dict"; empty: Debian's folder.
    explicit SpeechRecognizer(const std::string& modelDir = {});
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    // Recognises each speech stretch of one channel; the utterances carry `speakerKey`.
    // `cancelled` is asked between stretches; when it answers true, nothing is returned.
    std::optional<std::vector<Utterance>> transcribeChannel(const std::vector<std::int16_t>& samples,
                                                            const std::string& speakerKey,
                                                            const std::function<bool()>& cancelled = {});

    // The words of one stretch of audio.
    std::string recognize(const std::int16_t* samples, std::size_t count);

private:
    ps_decoder_s* m_decoder = nullptr;
};

std::string defaultModelDir();

} // namespace kestrova::devstack
