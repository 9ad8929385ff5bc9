#include "platform/linux/RecordStreamTimeline.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kestrova {

namespace {

using std::chrono::microseconds;

// A source that delivered nothing for longer than this may have paused; its
// next audio waits for the server's word on where the stream stands.
constexpr microseconds kQuietBeforeAsking{50000};
// Audio that starts the timeline waits for this many answers (one asked for
// with each delivery, so they sample different moments of the server's
// processing); audio after a quiet while for this many fresh ones. Either are
// taken over at least kSettleWhile: a server that stalled (as when a stream
// joins) hands the source's held-back audio over in a gulp, and the answers it
// gives before it has counted all of it are late by what it has not counted.
constexpr int kAnswersBeforePlacing = 4;
constexpr int kFreshAnswersAfterQuiet = 2;
constexpr std::chrono::milliseconds kSettleWhile{100};
// Audio waiting for answers waits no longer than this, counted from the
// timeline's first answer at the earliest; for that first answer, longer.
// Placed by when it arrived, audio is as late as the server was slow to hand it
// over, and a server busy as the stream starts hands the source's first audio
// over in a gulp and may answer later still: the track would begin that late
// and be pulled back only over tens of seconds.
constexpr std::chrono::milliseconds kLongestWait{300};
constexpr std::chrono::milliseconds kLongestWaitForFirstAnswer{2000};
// The timeline is pinned by the earliest answer of the last kAnswersKept:
// several answers, so one held up in the server does not count, and short
// enough that a source clock running 0.1% slow moves the timeline by only a
// couple of milliseconds.
constexpr std::chrono::seconds kAnswersKept{2};
// After a quiet while, fresh answers this much later than the timeline mean the
// source paused (its audio resumes that much later); less is a delivery held
// up on its way.
constexpr microseconds kPaused{20000};
// While audio flows, answers this much later than the timeline, all of them
// over a while, and their median that much later than before: the server lost
// audio of the stream without a word (PipeWire drops a whole processing cycle
// of a stream now and then, 5.3 ms at the least), and what follows comes that
// much later. Lost audio moves every answer; a busy server's scatter and a
// PulseAudio monitor's answers, most of them some milliseconds later than the
// earliest, leave the median where it was. A late answer has answers asked for
// with each delivery until the run ends, as one on time ends it; each run
// taken for lost audio wrote some milliseconds of silence.
constexpr microseconds kLostAudio{4000};
constexpr int kLateAnswersForLoss = 4;
constexpr std::chrono::milliseconds kLateWhileForLoss{700};

} // namespace

RecordStreamTimeline::RecordStreamTimeline(int sampleRate, int channels)
    : m_sampleRate(sampleRate)
    , m_channels(channels)
{
}

RecordStreamTimeline::TimePoint RecordStreamTimeline::medianOrigin(std::deque<Pin>::const_iterator first,
                                                                   std::deque<Pin>::const_iterator last)
{
    std::vector<TimePoint> origins;
    for (; first != last; ++first)
        origins.push_back(first->origin);
    const auto middle = origins.begin() + std::ssize(origins) / 2;
    std::nth_element(origins.begin(), middle, origins.end());
    return *middle;
}

RecordStreamTimeline::Duration RecordStreamTimeline::bytesToDuration(int64_t bytes) const
{
    const double bytesPerSecond = double(m_sampleRate) * double(m_channels) * sizeof(float);
    return microseconds(int64_t(double(bytes) / bytesPerSecond * 1e6));
}

size_t RecordStreamTimeline::takeAnswer(const Answer& figures, TimePoint now, bool deliveriesWaiting)
{
    // The server's figures hold for the moment it sent them; the newest byte
    // in its queue was captured the source's latency before that (a monitor's
    // byte plays the output's latency after).
    const Duration age = std::clamp(figures.age, Duration(0), Duration(5000000));
    m_playbackDelay = figures.sinkLatency;
    // Until the stream's first audio has come, an answer may count a first
    // buffer the server has not filled yet (PipeWire's put byte 0 up to two
    // processing cycles early), and one that counts nothing says nothing.
    if (!m_lastArrival || figures.writeIndex <= 0)
        return 0;
    const TimePoint newestCaptured = now - age - figures.sourceLatency + m_playbackDelay;
    const Pin pin{newestCaptured - bytesToDuration(figures.writeIndex), now};
    m_newestAnswerIndex = figures.writeIndex;
    m_pins.push_back(pin);
    while (now - m_pins.front().answeredAt > kAnswersKept)
        m_pins.pop_front();
    if (m_answerCount++ == 0)
        m_firstAnswerAt = now;
    m_settled = m_answerCount >= kAnswersBeforePlacing && now - m_firstAnswerAt >= kSettleWhile;
    const auto byOrigin = [](const Pin& a, const Pin& b) { return a.origin < b.origin; };
    const bool flowing = m_origin && m_settled && !m_recheckFrom && !deliveriesWaiting;
    if (flowing && pin.origin - *m_origin > kLostAudio) {
        if (m_lateAnswers++ == 0)
            m_lateSince = now;
    } else {
        m_lateAnswers = 0;
    }
    if (m_lateAnswers >= kLateAnswersForLoss && now - m_lateSince >= kLateWhileForLoss) {
        const auto run = m_pins.end() - std::min<std::ptrdiff_t>(m_lateAnswers, std::ssize(m_pins));
        m_lateAnswers = 0;
        if (run - m_pins.begin() >= kLateAnswersForLoss &&
            medianOrigin(run, m_pins.end()) - medianOrigin(m_pins.begin(), run) > kLostAudio) {
            // Written as silence where it was noticed; the audio after it keeps
            // its time, placed by the earliest of the late answers.
            m_pins.erase(m_pins.begin(), run);
            const TimePoint later = std::min_element(m_pins.begin(), m_pins.end(), byOrigin)->origin;
            const double lost = std::chrono::duration<double>(later - *m_origin).count();
            m_origin = later;
            return size_t(std::llround(lost * m_sampleRate));
        }
    }
    if (m_recheckFrom) {
        // Only answers that count the audio since the quiet while say where it goes.
        if (figures.writeIndex < *m_recheckFrom)
            return 0;
        if (m_freshAnswers == 0) {
            m_freshEarliest = pin.origin;
            m_firstFreshAt = now;
        } else {
            m_freshEarliest = std::min(*m_freshEarliest, pin.origin);
        }
        if (++m_freshAnswers < kFreshAnswersAfterQuiet || now - *m_firstFreshAt < kSettleWhile)
            return 0;
        m_recheckFrom.reset();
        if (m_origin && *m_freshEarliest - *m_origin > kPaused) {
            // The source paused: its timeline starts again from the fresh answers.
            while (m_pins.size() > size_t(m_freshAnswers))
                m_pins.pop_front();
        }
    }
    m_origin = std::min_element(m_pins.begin(), m_pins.end(), byOrigin)->origin;
    return 0;
}

void RecordStreamTimeline::noteArrival(TimePoint now, int64_t readIndex)
{
    // After a quiet while, the source may have paused or we may have been held
    // up; only the server can tell which, so ask before placing more.
    if (m_lastArrival && now - *m_lastArrival > kQuietBeforeAsking) {
        m_lateAnswers = 0;
        m_recheckFrom = readIndex;
        m_freshAnswers = 0;
    }
    m_lastArrival = now;
}

void RecordStreamTimeline::forget()
{
    m_lateAnswers = 0;
    m_lastArrival.reset();
    m_pins.clear();
    m_answerCount = 0;
    m_settled = false;
    m_origin.reset();
    m_recheckFrom.reset();
}

bool RecordStreamTimeline::waiting() const
{
    return !m_origin || !m_settled || m_recheckFrom;
}

bool RecordStreamTimeline::overdue(TimePoint arrivedAt, TimePoint now) const
{
    // Once answers come, audio held for the first may still wait for the few
    // that settle the timeline.
    if (m_answerCount == 0)
        return now - arrivedAt > kLongestWaitForFirstAnswer;
    return now - std::max(arrivedAt, m_firstAnswerAt) > kLongestWait;
}

RecordStreamTimeline::TimePoint RecordStreamTimeline::captureTimeOf(int64_t index, size_t frames,
                                                                    TimePoint arrivedAt) const
{
    // Nothing was captured after it arrived; an output's monitor hands audio
    // over a little before it plays.
    const TimePoint latest =
        arrivedAt - bytesToDuration(int64_t(frames) * m_channels * int64_t(sizeof(float))) + m_playbackDelay;
    if (!m_origin)
        return latest;
    return std::min(*m_origin + bytesToDuration(index), latest);
}

} // namespace kestrova
