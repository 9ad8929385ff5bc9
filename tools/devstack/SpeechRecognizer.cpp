/*
 * Wraps one PocketSphinx decoder. The constructor checks the three model files, then configures
 * and loads the decoder. recognize decodes one buffer of 16 kHz samples as a single utterance.
 * transcribeChannel splits a channel into speech spans, recognizes them one by one and keeps the
 * non-empty results as utterances timed in seconds.
 */
#include "SpeechRecognizer.h"

#include <pocketsphinx.h>

#include <filesystem>
#include <mutex>

#ifndef KESTROVA_POCKETSPHINX_MODELDIR
// The build may define another model root; the en-us folder is always looked up beneath it.
#define KESTROVA_POCKETSPHINX_MODELDIR "/usr/share/pocketsphinx/model"
#endif

namespace kestrova::devstack {

namespace {
// The library's logging set-up is global; decoders are created one at a time.
std::mutex g_initMutex;
} // namespace

std::string defaultModelDir()
{
    return std::string(KESTROVA_POCKETSPHINX_MODELDIR) + "/en-us";
}

SpeechRecognizer::SpeechRecognizer(const std::string& modelDir)
{
    const std::filesystem::path dir = modelDir.empty() ? defaultModelDir() : modelDir;
    const std::string hmm = (dir / "en-us").string();
    const std::string lm = (dir / "en-us.lm.bin").string();
    const std::string dict = (dir / "cmudict-en-us.dict").string();
    // Each file is checked first, so a missing one produces a message that names it instead of a
    // general load failure.
    for (const auto& p : {hmm, lm, dict})
        if (!std::filesystem::exists(p))
            throw RecognizerError("Speech model missing: " + p);

    // Only configuration and decoder creation hold this lock; recognition runs without it.
    std::lock_guard lock(g_initMutex);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null", "-samprate", "16000", nullptr);
    if (!config)
        throw RecognizerError("Cannot configure the speech recogniser");
    m_decoder = ps_init(config);
    // ps_init keeps its own reference to the configuration, so this release does not free it out
    // from under the decoder.
    cmd_ln_free_r(config);
    if (!m_decoder)
        throw RecognizerError("Cannot load the speech model from " + dir.string());
}

SpeechRecognizer::~SpeechRecognizer()
{
    if (m_decoder)
        ps_free(m_decoder);
}

std::string SpeechRecognizer::recognize(const std::int16_t* samples, std::size_t count)
{
    if (ps_start_utt(m_decoder) < 0)
        throw RecognizerError("Cannot start an utterance");
    // The flags ask for a full search, not a no-search pass, and treat the whole buffer as one
    // complete utterance.
    if (ps_process_raw(m_decoder, samples, count, FALSE, TRUE) < 0)
        throw RecognizerError("Speech recognition failed");
    ps_end_utt(m_decoder);
    const char* hyp = ps_get_hyp(m_decoder, nullptr);
    // When the decoder has no hypothesis the result is empty text; otherwise the hypothesis goes
    // through cleanHypothesis.
    return hyp ? cleanHypothesis(hyp) : std::string();
}

std::optional<std::vector<Utterance>> SpeechRecognizer::transcribeChannel(const std::vector<std::int16_t>& samples,
                                                                          const std::string& speakerKey,
                                                                          const std::function<bool()>& cancelled)
{
    std::vector<Utterance> out;
    // Span bounds are sample indexes, and dividing by the sample rate gives seconds: a span
    // beginning at 24000 starts at 1.5 s.
    for (const SpeechSpan& span : findSpeechSpans(samples, kSampleRate)) {
        // Checked before each span, so a cancel takes effect after at most one more recognition,
        // and the utterances gathered so far are dropped.
        if (cancelled && cancelled())
            return std::nullopt;
        std::string words = recognize(samples.data() + span.begin, span.end - span.begin);
        // Spans in which the decoder found no words are left out.
        if (!words.empty())
            out.push_back({speakerKey, std::move(words), double(span.begin) / kSampleRate,
                           double(span.end) / kSampleRate});
    }
    return out;
}

} // namespace kestrova::devstack
