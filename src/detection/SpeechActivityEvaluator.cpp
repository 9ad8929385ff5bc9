/*
 * Feeds audio levels through a timing rule that turns a speech state on and off, and computes
 * those levels as RMS values. process keeps two timestamps, where the current loud run began and
 * when the last loud level arrived, and reset clears both and reports a change only if speech was
 * on.
 */
#include "detection/SpeechActivityEvaluator.h"

#include <cmath>

namespace kestrova {

SpeechActivityEvaluator::SpeechActivityEvaluator(float speechThreshold, double sustainedDuration, double resetDelay,
                                                 std::function<void(bool)> stateDidChange)
    : m_speechThreshold(speechThreshold)
    // Whole milliseconds, so 2.5 s after a buffer at 0.1 s is exactly 2.6 s and
    // not a hair less through binary fractions.
    , m_sustainedMs(std::llround(sustainedDuration * 1000.0))
    , m_resetDelayMs(std::llround(resetDelay * 1000.0))
    , m_stateDidChange(std::move(stateDidChange))
{
}

void SpeechActivityEvaluator::process(float level, qint64 nowMs)
{
    // Example with a 2.5 s sustained duration and a 1 s reset delay: loud at 0 and 2500 ms turns
    // speech on at 2500.
    if (level >= m_speechThreshold) {
        if (!m_activityWindowStartedAt)
            m_activityWindowStartedAt = nowMs;
        m_lastActivityAt = nowMs;
        if (nowMs - *m_activityWindowStartedAt >= m_sustainedMs && !m_currentSpeechState) {
            m_currentSpeechState = true;
            if (m_stateDidChange)
                m_stateDidChange(true);
        }
        return;
    }
    // Quiet before any loud level has nothing to time.
    if (!m_lastActivityAt)
        return;
    // Continuing the example, quiet at 3500 ms is 1000 ms after the last loud level, so state
    // resets to false; a quiet gap shorter than the delay keeps the window's start.
    if (nowMs - *m_lastActivityAt >= m_resetDelayMs)
        reset();
}

void SpeechActivityEvaluator::reset()
{
    m_activityWindowStartedAt.reset();
    m_lastActivityAt.reset();
    if (!m_currentSpeechState)
        return;
    m_currentSpeechState = false;
    if (m_stateDidChange)
        m_stateDidChange(false);
}

float rmsLevel(const float* samples, size_t count)
{
    if (count == 0)
        return 0.0f;
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i)
        sum += samples[i] * samples[i];
    // Mean over the count, not the sum, so the level does not grow with buffer length.
    return std::sqrt(sum / float(count));
}

float mixedRmsLevel(const float* interleaved, size_t frames, int channels)
{
    if (frames == 0 || channels <= 0)
        return 0.0f;
    if (channels == 1)
        return rmsLevel(interleaved, frames);
    float sum = 0.0f;
    for (size_t frame = 0; frame < frames; ++frame) {
        float mixed = 0.0f;
        for (int channel = 0; channel < channels; ++channel)
            mixed += interleaved[frame * size_t(channels) + size_t(channel)];
        // Averaging before squaring lets opposite-phase channels cancel, as a mono mix would.
        mixed /= float(channels);
        sum += mixed * mixed;
    }
    return std::sqrt(sum / float(frames));
}

} // namespace kestrova
