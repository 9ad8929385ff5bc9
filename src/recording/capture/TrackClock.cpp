#include "recording/capture/TrackClock.h"

#include <algorithm>
#include <cmath>

namespace kestrova {

namespace {

// The fit weighs capture moments by their age, halving about every 40 s: long
// enough to average out the server's jitter, short enough to follow a clock
// that wanders as its device warms up.
constexpr double kFitSeconds = 60.0;
// The fit's rate is trusted once it spans this long.
constexpr double kFitSpanBeforeUse = 5.0;
// How fast the track is pulled back to where the clock puts it (the lag is
// removed over about this long), and how hard at most.
constexpr double kPullSeconds = 5.0;
constexpr double kLargestPull = 0.002;
// The lag is smoothed over about this long before it pulls.
constexpr double kLagSmoothingSeconds = 1.0;
// The ratio moves at most this much in a second: a new measurement or a pull
// glides in rather than steps.
constexpr double kLargestRatioChangePerSecond = 0.001;

} // namespace

TrackClock::TrackClock(double sampleRate)
    : m_rate(sampleRate)
{
}

TrackClock::Step TrackClock::place(double capturedAt, qint64 frames, qint64 placedFrames)
{
    const double lag = capturedAt * m_rate - double(placedFrames);
    Step step;
    if (!m_started) {
        // The first audio goes where it was captured, however long the source
        // was quiet before it; audio from before the start is not the recording's.
        m_started = true;
        step.first = true;
        if (lag >= 0.5)
            step.silenceBefore = std::llround(lag);
        else if (lag <= -0.5)
            step.dropFromStart = std::min<qint64>(frames, std::llround(-lag));
        startSegment(capturedAt);
    } else if (lag > kGapSeconds * m_rate) {
        step.silenceBefore = std::llround(lag);
        startSegment(capturedAt);
    } else {
        addPoint(capturedAt);
        const double alpha = std::min(1.0, double(frames) / m_rate / kLagSmoothingSeconds);
        m_smoothedLag += alpha * (lag - m_smoothedLag);
    }
    const double pull = std::clamp(m_smoothedLag / (m_rate * kPullSeconds), -kLargestPull, kLargestPull);
    const double wanted = (1.0 + pull) / (1.0 + m_ppm * 1e-6);
    const double glide = kLargestRatioChangePerSecond * double(frames) / m_rate;
    m_ratio = std::clamp(wanted, m_ratio - glide, m_ratio + glide);
    step.ratio = m_ratio;
    m_sourceIndex += frames;
    return step;
}

void TrackClock::noteHole(qint64 frames)
{
    m_sourceIndex += frames;
}

void TrackClock::restart()
{
    m_ppm = 0.0;
    m_w = m_t = m_n = m_tt = m_tn = 0.0;
    m_inSegment = false; // the next delivery begins a new fit
}

void TrackClock::startSegment(double capturedAt)
{
    m_inSegment = true;
    m_segmentTime = capturedAt;
    m_segmentIndex = m_sourceIndex;
    m_lastTime = capturedAt;
    m_w = m_t = m_n = m_tt = m_tn = 0.0;
    m_smoothedLag = 0.0;
    addPoint(capturedAt);
}

void TrackClock::addPoint(double capturedAt)
{
    if (!m_inSegment) {
        startSegment(capturedAt);
        return;
    }
    const double x = capturedAt - m_segmentTime;
    const double y = double(m_sourceIndex - m_segmentIndex);
    const double decay = std::exp(-std::max(0.0, capturedAt - m_lastTime) / kFitSeconds);
    m_lastTime = capturedAt;
    m_w = m_w * decay + 1.0;
    m_t = m_t * decay + x;
    m_n = m_n * decay + y;
    m_tt = m_tt * decay + x * x;
    m_tn = m_tn * decay + x * y;
    if (x < kFitSpanBeforeUse)
        return;
    const double spread = m_w * m_tt - m_t * m_t;
    if (spread <= 0.0)
        return;
    const double slope = (m_w * m_tn - m_t * m_n) / spread;
    m_ppm = std::clamp((slope / m_rate - 1.0) * 1e6, -kLargestDrift * 1e6, kLargestDrift * 1e6);
}

} // namespace kestrova
