/*
 * Finds speech in one 16-bit audio channel and shapes what the recogniser returns into a
 * transcript. findSpeechSpans measures energy per 20 ms frame and sets a threshold from the quiet
 * end of those values. It then groups loud frames into padded sample ranges with a capped length.
 * cleanHypothesis strips markers from each recognised string, and mergeTranscript interleaves both
 * channels by start time and joins close utterances from one speaker.
 */
#include "Transcript.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kestrova::devstack {

namespace {
constexpr double kFrameSeconds = 0.02;
constexpr double kAbsoluteFloorRms = 250.0; // about -42 dBFS
constexpr double kNoiseFactor = 3.0;
// Someone talking nearly all the time raises the measured floor; speech louder
// than this always counts.
constexpr double kCertainSpeechRms = 1000.0; // about -30 dBFS
constexpr double kJoinGapSeconds = 0.5;
constexpr double kMinSpanSeconds = 0.15;
constexpr double kPadSeconds = 0.2;
constexpr double kMaxSpanSeconds = 20.0;
constexpr double kMergeGapSeconds = 1.5;
} // namespace

std::vector<SpeechSpan> findSpeechSpans(const std::vector<std::int16_t>& samples, int sampleRate)
{
    std::vector<SpeechSpan> spans;
    // A frame is at least one sample; at 16000 Hz it is 320 samples. Trailing samples that don't
    // fill a whole frame are never measured.
    const std::size_t frame = std::max<std::size_t>(1, static_cast<std::size_t>(sampleRate * kFrameSeconds));
    const std::size_t frames = samples.size() / frame;
    if (frames == 0)
        return spans;

    std::vector<double> rms(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t i = f * frame; i < (f + 1) * frame; ++i)
            sum += double(samples[i]) * samples[i];
        rms[f] = std::sqrt(sum / frame);
    }
    std::vector<double> sorted = rms;
    // The 20th-percentile frame RMS is the noise floor; nth_element finds it without a full sort.
    std::nth_element(sorted.begin(), sorted.begin() + frames / 5, sorted.end());
    const double noiseFloor = sorted[frames / 5];
    // Three times the floor, clamped to 250..1000: a floor of 50 gives 250, a floor of 200 gives
    // 600, and a floor of 500 gives 1000.
    const double threshold = std::max(kAbsoluteFloorRms, std::min(kCertainSpeechRms, noiseFloor * kNoiseFactor));

    const auto toFrames = [](double seconds) { return static_cast<std::size_t>(seconds / kFrameSeconds); };
    std::vector<std::pair<std::size_t, std::size_t>> runs; // frame ranges
    for (std::size_t f = 0; f < frames; ++f) {
        if (rms[f] < threshold)
            continue;
        // runs.back().second is one past the last loud frame, so a quiet gap of up to about half a
        // second extends the current run instead of starting a new one.
        if (!runs.empty() && f - runs.back().second <= toFrames(kJoinGapSeconds))
            runs.back().second = f + 1;
        else
            runs.push_back({f, f + 1});
    }
    const std::size_t pad = toFrames(kPadSeconds);
    const std::size_t maxFrames = toFrames(kMaxSpanSeconds);
    for (auto [first, last] : runs) {
        if (last - first < toFrames(kMinSpanSeconds))
            continue;
        first = first > pad ? first - pad : 0;
        last = std::min(frames, last + pad);
        // A padded run longer than about 20 s is cut into consecutive chunks of at most that
        // length, each turned from frame indexes into sample indexes.
        for (std::size_t s = first; s < last; s += maxFrames) {
            const std::size_t e = std::min(last, s + maxFrames);
            SpeechSpan span{s * frame, e * frame};
            // Padding can make a span start inside the one before it, so its start is moved to the
            // earlier span's end; a span left empty by this is skipped, and spans never overlap.
            if (!spans.empty() && spans.back().end > span.begin)
                span.begin = spans.back().end;
            if (span.end > span.begin)
                spans.push_back(span);
        }
    }
    return spans;
}

std::string cleanHypothesis(const std::string& hypothesis)
{
    std::istringstream in(hypothesis);
    std::string word, out;
    while (in >> word) {
        // Tokens starting with '<', '[' or "++" are recogniser markers and are dropped whole.
        if (word.front() == '<' || word.front() == '[' || word.rfind("++", 0) == 0)
            continue;
        // A "(...)" suffix is cut, but a token that begins with '(' is kept: "read(2)" becomes
        // "read".
        if (const auto paren = word.find('('); paren != std::string::npos && paren > 0)
            word.erase(paren);
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

Transcript mergeTranscript(std::vector<Utterance> local, std::vector<Utterance> remote)
{
    std::vector<Utterance> all;
    // Local utterances are collected first, so the stable sort keeps local ahead of remote when
    // start times tie. Empty texts are dropped.
    for (auto* side : {&local, &remote})
        for (auto& u : *side)
            if (!u.text.empty())
                all.push_back(std::move(u));
    std::stable_sort(all.begin(), all.end(),
                     [](const Utterance& a, const Utterance& b) { return a.startSeconds < b.startSeconds; });

    Transcript t;
    for (auto& u : all) {
        if (!t.utterances.empty()) {
            Utterance& last = t.utterances.back();
            // The same speaker with a gap of at most 1.5 s merges: local "hi" at 0 to 2 s and
            // local "there" at 3 to 4 s become "hi there" at 0 to 4 s.
            if (last.speakerKey == u.speakerKey && u.startSeconds - last.endSeconds <= kMergeGapSeconds) {
                last.text += ' ' + u.text;
                last.endSeconds = std::max(last.endSeconds, u.endSeconds);
                continue;
            }
        }
        t.utterances.push_back(std::move(u));
    }
    for (const auto& u : t.utterances) {
        if (!t.text.empty())
            t.text += '\n';
        t.text += u.speakerKey + ": " + u.text;
    }
    return t;
}

} // namespace kestrova::devstack
