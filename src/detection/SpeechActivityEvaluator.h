#pragma once

#include <QtGlobal>
#include <functional>
#include <optional>

namespace kestrova {

// Turns a stream of audio levels into a speech / no-speech state: speech must
// hold, with no quiet gap as long as the reset delay, for the sustained
// duration before the state turns true; the reset delay of quiet turns it
// false again. Times are monotonic milliseconds handed in by the caller, so the
// evaluator itself never reads a clock. Not thread-safe: the owner serialises
// process() and reset().
class SpeechActivityEvaluator {
public:
    SpeechActivityEvaluator(float speechThreshold, double sustainedDuration, double resetDelay,
                            std::function<void(bool)> stateDidChange);

    void process(float level, qint64 nowMs);
    void reset();

    bool currentSpeechState() const { return m_currentSpeechState; }
    float speechThreshold() const { return m_speechThreshold; }

private:
    float m_speechThreshold;
    qint64 m_sustainedMs;
    qint64 m_resetDelayMs;
    std::function<void(bool)> m_stateDidChange;
    std::optional<qint64> m_activityWindowStartedAt;
    std::optional<qint64> m_lastActivityAt;
    bool m_currentSpeechState = false;
};

// Root mean square of the samples (0 for none), in single precision like the
// samples themselves.
float rmsLevel(const float* samples, size_t count);
// The same of interleaved frames mixed down to mono first (the mean of the
// channels), so the level does not depend on how a sound server would mix.
float mixedRmsLevel(const float* interleaved, size_t frames, int channels);

} // namespace kestrova
