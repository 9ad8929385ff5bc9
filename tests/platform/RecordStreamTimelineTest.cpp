#include "platform/linux/RecordStreamTimeline.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <vector>

using namespace kestrova;

namespace {

using TimePoint = RecordStreamTimeline::TimePoint;
constexpr int kRate = 48000;
constexpr int64_t kFrameBytes = sizeof(float); // mono float

TimePoint at(double seconds)
{
    return TimePoint(std::chrono::microseconds(int64_t(std::llround(seconds * 1e6))) + std::chrono::hours(1));
}
double seconds(TimePoint t)
{
    return std::chrono::duration<double>(t - at(0)).count();
}

// A source on its own clock behind a sound server, in simulated time. The
// source captures `chunk` frames at a time and the server queues each chunk
// for the stream as soon as it is complete; while the server stalls, chunks
// wait in the device and are queued in one gulp afterwards, one every half
// millisecond, and timing answers asked meanwhile are given as the stall ends,
// before that backlog is counted. The server reports no latency of the source
// (as a pipe source does), so only the queue's length says where it stands.
// The client side is driven as the record stream drives it: a delivery with
// each queued chunk, timing asked for with each delivery that waits and four
// times a second otherwise (with each while the timeline checks for lost
// audio), audio held while the timeline waits, as long as it may wait.
struct Scenario {
    const char* name;
    double ppm = 0;
    int chunk = 960;
    double seconds = 60;
    // The server stalls (the source's audio waits in the device).
    double stallAt = -1, stallFor = 0;
    // The source itself delivers nothing for a while: its audio after that
    // was captured that much later.
    double pauseAt = -1, pauseFor = 0;
    // Each chunk is queued up to this much after it is complete (a busy server).
    double queueJitter = 0;
    // The server loses the chunk captured at this moment without a word.
    double lostAt = -1;
    // Timing asked for before this moment is answered only then, while the
    // audio flows (a server whose main loop is busy as the stream starts).
    double answersHeldUntil = -1;
    // Answers place the stream this much later than it is, but for a moment
    // now and then, up to a second apart (a PulseAudio monitor's).
    double answersMostlyLateBy = 0;
};

struct Outcome {
    // Largest error of a delivery's capture time once the timeline stands,
    // in seconds either way.
    double worstError = 0;
    std::vector<size_t> gaps; // frames, as handed on
    // Largest error from two seconds after the loss on.
    double worstErrorAfterLoss = 0;
};

Outcome run(const Scenario& s)
{
    const double sourceRate = kRate * (1.0 + s.ppm * 1e-6);
    // When each chunk is queued by the server, and when its first frame was
    // captured.
    struct Chunk {
        double capturedAt;
        double queuedAt;
    };
    std::vector<Chunk> chunks;
    int backlog = 0;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> jitter(0.0, s.queueJitter);
    std::vector<double> answersOnTime;
    std::uniform_real_distribution<double> onTimeEvery(0.3, 1.2);
    for (double t = 0; t < s.seconds; t += onTimeEvery(random))
        answersOnTime.push_back(t);
    double lastQueued = 0;
    for (int64_t n = 0;; n += s.chunk) {
        double captured = 0.2 + double(n) / sourceRate;
        if (s.pauseAt >= 0 && captured >= s.pauseAt)
            captured += s.pauseFor;
        const double complete = captured + double(s.chunk) / sourceRate;
        if (complete > s.seconds)
            break;
        double queued = std::max(lastQueued, complete + 0.0002 + jitter(random));
        if (s.stallAt >= 0 && queued >= s.stallAt && queued < s.stallAt + s.stallFor)
            queued = s.stallAt + s.stallFor + 0.0005 * ++backlog;
        lastQueued = queued;
        if (s.lostAt >= 0 && captured <= s.lostAt && s.lostAt < complete)
            continue;
        chunks.push_back({captured, queued});
    }
    const auto writeIndexAt = [&](double t) {
        int64_t frames = 0;
        for (const Chunk& c : chunks)
            if (c.queuedAt <= t)
                frames += s.chunk;
        return frames * kFrameBytes;
    };
    const auto answeredAt = [&](double asked) {
        double t = asked + 0.0003;
        if (s.stallAt >= 0 && t >= s.stallAt && t < s.stallAt + s.stallFor)
            t = s.stallAt + s.stallFor + 0.0001;
        return std::max(t, s.answersHeldUntil);
    };

    RecordStreamTimeline timeline(kRate, 1);
    Outcome outcome;
    struct Pending {
        int64_t index;
        double arrivedAt;
        double truth;
    };
    std::deque<Pending> pending;
    std::optional<double> answerDue; // when the outstanding answer arrives
    double askedAt = -1;
    int64_t readIndex = 0;
    const auto deliver = [&](const Pending& p) {
        const double placed = seconds(timeline.captureTimeOf(p.index, size_t(s.chunk), at(p.arrivedAt)));
        outcome.worstError = std::max(outcome.worstError, std::fabs(placed - p.truth));
        if (s.lostAt >= 0 && p.truth > s.lostAt + 2.0)
            outcome.worstErrorAfterLoss = std::max(outcome.worstErrorAfterLoss, std::fabs(placed - p.truth));
    };
    const auto deliverPendingIfTimed = [&](double now) {
        if (pending.empty())
            return;
        const bool timed = !timeline.waiting() && timeline.counted(readIndex);
        if (timed || timeline.overdue(at(pending.front().arrivedAt), at(now)))
            for (; !pending.empty(); pending.pop_front())
                deliver(pending.front());
    };
    const auto ask = [&](double now) {
        if (answerDue)
            return;
        askedAt = now;
        answerDue = answeredAt(now) + 0.0003;
    };
    const auto takeAnswer = [&] {
        const double given = answeredAt(askedAt);
        RecordStreamTimeline::Answer answer;
        answer.writeIndex = writeIndexAt(given);
        answer.age = std::chrono::microseconds(int64_t((*answerDue - given) * 1e6));
        const auto onTime = std::upper_bound(answersOnTime.begin(), answersOnTime.end(), given);
        if (onTime == answersOnTime.begin() || given - *std::prev(onTime) > 0.025)
            answer.sinkLatency = std::chrono::microseconds(int64_t(s.answersMostlyLateBy * 1e6));
        const double now = *answerDue;
        answerDue.reset();
        if (const size_t lost = timeline.takeAnswer(answer, at(now), !pending.empty()))
            outcome.gaps.push_back(lost);
        deliverPendingIfTimed(now);
    };
    for (const Chunk& c : chunks) {
        const double arrival = c.queuedAt + 0.0005;
        while (answerDue && *answerDue <= arrival)
            takeAnswer();
        timeline.noteArrival(at(arrival), readIndex);
        if (timeline.waiting() || !pending.empty()) {
            pending.push_back({readIndex, arrival, c.capturedAt});
            ask(arrival);
            deliverPendingIfTimed(arrival);
        } else {
            if (arrival - askedAt >= 0.25 || timeline.checkingForLoss())
                ask(arrival);
            deliver({readIndex, arrival, c.capturedAt});
        }
        readIndex += int64_t(s.chunk) * kFrameBytes;
    }
    return outcome;
}

TEST(RecordStreamTimeline, PlacesEachDeliveryWhereItWasCaptured)
{
    // A stall of the server holds the source's audio back and hands it over in
    // a gulp, and a busy server counts each chunk a little late: the answers
    // taken meanwhile are late, but the audio keeps its time and nothing is
    // taken for a gap. A source that really paused has its audio after the
    // pause placed that much later.
    const Scenario cases[] = {
        {"steady, 20 ms blocks"},
        {"1000 ppm fast", 1000},
        {"1000 ppm slow", -1000},
        {"slow, in 43 ms gulps", -1000, 2048},
        {"server stalls 40 ms", 0, 960, 30, 10.0, 0.04},
        {"busy server", 0, 960, 60, -1, 0, -1, 0, 0.015},
        {"1000 ppm slow, busy server", -1000, 960, 60, -1, 0, -1, 0, 0.015},
        {"1000 ppm fast, busy server", 1000, 960, 60, -1, 0, -1, 0, 0.015},
        {"slow source in 43 ms gulps, server stalls 45 ms", -1000, 2048, 30, 10.0, 0.045},
        {"server stalls 150 ms", 0, 960, 30, 10.0, 0.15},
        {"server stalls as the stream starts", 0, 960, 30, 0.21, 0.3},
        {"slow source in 43 ms gulps, server stalls as the stream starts", -1000, 2048, 30, 0.25, 0.2},
        {"server stalls as the stream starts and answers a second later", 0, 960, 30, 0.21, 0.1, -1, 0, 0, -1, 1.2},
        {"fast source, server answers a second and a half late at the start", 1000, 960, 30, -1, 0, -1, 0, 0.01, -1, 1.7},
        {"slow source, server stalls 400 ms", -1000, 2048, 30, 10.0, 0.4},
        {"fast source, server stalls 1.7 s", 1000, 960, 30, 10.0, 1.7},
        {"source pauses 300 ms", 0, 960, 30, -1, 0, 10.0, 0.3},
        {"answers mostly 6 ms late", 0, 960, 60, -1, 0, -1, 0, 0, -1, -1, 0.006},
        {"slow source, answers mostly 8 ms late", -1000, 960, 60, -1, 0, -1, 0, 0, -1, -1, 0.008},
        {"slow source pauses 2 s", -1000, 960, 30, -1, 0, 10.0, 2.0},
    };
    for (const Scenario& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c);
        // A busy server's scatter shows in the earliest of the recent answers
        // too, and so do answers all late for a while.
        EXPECT_LT(outcome.worstError, 0.005 + c.queueJitter / 2 + c.answersMostlyLateBy);
        EXPECT_TRUE(outcome.gaps.empty()) << outcome.gaps.size() << " gaps, the first " << outcome.gaps.front();
    }
}

TEST(RecordStreamTimeline, AudioTheServerLostWithoutAWordIsHandedOnAsAGap)
{
    // The server loses a chunk of a flowing stream: the answers after it all
    // place the stream that much later, which is handed on as a gap, and the
    // audio after it keeps its time. PipeWire loses a whole processing cycle,
    // down to 256 frames; on a busy server, on a source's own clock, and
    // where most answers run late, too.
    struct Case {
        const char* name;
        int chunk;
        double jitter;
        double ppm;
        double answersMostlyLateBy = 0;
    };
    const Case cases[] = {
        {"20 ms chunk", 960, 0, 0},
        {"20 ms chunk, busy server", 960, 0.01, 0},
        {"512-frame cycle", 512, 0, 0},
        {"256-frame cycle", 256, 0, 0},
        {"512-frame cycle, source 1000 ppm fast", 512, 0, 1000},
        {"512-frame cycle, source 1000 ppm slow", 512, 0, -1000},
        {"256-frame cycle, busy server", 256, 0.003, 0},
        {"20 ms chunk, answers mostly 6 ms late", 960, 0, 0, 0.006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario lost{c.name, c.ppm, c.chunk, 30};
        lost.lostAt = 10.001;
        lost.queueJitter = c.jitter;
        lost.answersMostlyLateBy = c.answersMostlyLateBy;
        const Outcome outcome = run(lost);
        ASSERT_EQ(outcome.gaps.size(), 1u);
        // The pin lags a slow source by up to two seconds of its drift.
        EXPECT_NEAR(double(outcome.gaps.front()), double(c.chunk),
                    48.0 + (c.jitter + 0.002 + c.answersMostlyLateBy) * kRate);
        EXPECT_LT(outcome.worstErrorAfterLoss, 0.0025 + c.jitter / 2 + c.answersMostlyLateBy);
    }
}

TEST(RecordStreamTimeline, AnswersFromBeforeTheFirstAudioDoNotPlaceIt)
{
    // As a PipeWire stream opens, its first answers count nothing yet, or a
    // first cycle the server has not filled, which puts byte 0 early.
    constexpr int kCycle = 512;
    constexpr double kStart = 1.0;
    const double cycle = double(kCycle) / kRate;
    RecordStreamTimeline timeline(kRate, 1);
    const auto answer = [&](double now, int64_t frames) {
        RecordStreamTimeline::Answer a;
        a.writeIndex = frames * kFrameBytes;
        return timeline.takeAnswer(a, at(now), true);
    };
    answer(kStart - 0.01, 0);
    answer(kStart - 0.005, kCycle);
    int64_t readIndex = 0;
    for (int n = 1; n <= 30; ++n) {
        const double queued = kStart + n * cycle + 0.0003;
        timeline.noteArrival(at(queued), readIndex);
        readIndex += kCycle * kFrameBytes;
        answer(queued + 0.0002, int64_t(n) * kCycle);
    }
    ASSERT_FALSE(timeline.waiting());
    EXPECT_NEAR(seconds(timeline.captureTimeOf(0, kCycle, at(10.0))), kStart, 0.001);
}

} // namespace
