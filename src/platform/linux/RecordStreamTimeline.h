#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace kestrova {

// When each byte of a record stream was captured, from the sound server's
// timing answers (for an output's monitor: when it is played).
//
// Each answer can only be late: the audio it counts may have waited in the
// server before being counted (on PipeWire for up to a processing cycle, and
// much longer when the server is busy, as when another stream joins). So the
// timeline is pinned by the earliest of the recent answers, and audio that
// starts it waits until a few answers over a short while have come (a busy
// server hands held-back audio over in a gulp, and the answers it gives before
// it has counted all of it are late). After a quiet while the source may have
// paused, or its audio may only have been held up: fresh answers over a short
// while tell which. Answers that go on placing the flowing stream later show
// audio the server lost without a word.
class RecordStreamTimeline {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::microseconds;

    RecordStreamTimeline(int sampleRate, int channels);
    void setChannels(int channels) { m_channels = channels; }

    // One timing answer, as the server gave it.
    struct Answer {
        // Bytes the server has queued for the stream so far, holes included.
        int64_t writeIndex = 0;
        // How long the newest of them waited in the source, and (for an
        // output's monitor) how long before it plays.
        Duration sourceLatency{0};
        Duration sinkLatency{0};
        // How long ago the server gave these figures.
        Duration age{0};
    };
    // Takes an answer received at `now`; `deliveriesWaiting` when audio waits
    // for timing. Returns the frames of a stretch the server lost without a
    // word (0: none), to be written as silence where it was noticed.
    size_t takeAnswer(const Answer& answer, TimePoint now, bool deliveriesWaiting);
    // Audio came at `now`, at byte `readIndex` of the stream.
    void noteArrival(TimePoint now, int64_t readIndex);
    // The source stopped: its timeline starts afresh.
    void forget();

    // Audio that comes now waits for answers.
    bool waiting() const;
    // Audio that arrived at `arrivedAt` has waited for answers as long as it may.
    bool overdue(TimePoint arrivedAt, TimePoint now) const;
    // Answers place the flowing stream later than its timeline: each delivery
    // asks for another, until one shows whether the server lost audio.
    bool checkingForLoss() const { return m_lateAnswers > 0; }
    // An answer counts the audio up to `readIndex`.
    bool counted(int64_t readIndex) const { return m_newestAnswerIndex >= readIndex; }
    // When the first of `frames` at byte `index` was captured; placed by when
    // it arrived while no answer is known, and never after that.
    TimePoint captureTimeOf(int64_t index, size_t frames, TimePoint arrivedAt) const;

private:
    struct Pin {
        // When byte 0 was captured, if the stream ran without a break since.
        TimePoint origin;
        TimePoint answeredAt;
    };
    Duration bytesToDuration(int64_t bytes) const;
    static TimePoint medianOrigin(std::deque<Pin>::const_iterator first, std::deque<Pin>::const_iterator last);

    int m_sampleRate;
    int m_channels;
    // The recent answers and where their earliest puts byte 0; answers since
    // the timeline started; and after a quiet while, from which byte on audio
    // waits for fresh answers, and what those say.
    std::deque<Pin> m_pins;
    std::optional<TimePoint> m_origin;
    int m_answerCount = 0;
    TimePoint m_firstAnswerAt;
    bool m_settled = false;
    int64_t m_newestAnswerIndex = -1;
    std::optional<int64_t> m_recheckFrom;
    int m_freshAnswers = 0;
    std::optional<TimePoint> m_freshEarliest;
    std::optional<TimePoint> m_firstFreshAt;
    // Answers in a row that place the flowing stream later than its timeline.
    int m_lateAnswers = 0;
    TimePoint m_lateSince;
    Duration m_playbackDelay{0};
    std::optional<TimePoint> m_lastArrival;
};

} // namespace kestrova
