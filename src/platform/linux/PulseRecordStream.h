#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/AppError.h"
#include "platform/linux/RecordStreamTimeline.h"

struct pa_stream;
struct pa_operation;

namespace kestrova {

class PulseConnection;

// A record stream of 32-bit float samples from one source of the sound server.
// The stream does not follow its source elsewhere: when the source goes away the
// stream fails, so a recording never quietly switches to another device.
//
// Each delivery carries the moment its first frame was captured (for an
// output's monitor: when it is played), from the server's timing of the stream
// rather than from when it arrived (RecordStreamTimeline): audio held up on its
// way (a busy machine) keeps its time, audio after a stretch in which the
// source delivered nothing is placed after that stretch, and a stretch the
// server lost without a word is handed on as a gap. Audio waits for timing
// where the timeline needs fresh answers.
class PulseRecordStream {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Handlers {
        // Samples (interleaved when channels > 1) and when the first of them was
        // captured; called on the server's thread.
        std::function<void(const float* samples, size_t frames, int sampleRate, int channels, TimePoint capturedAt)>
            onSamples;
        // The stream failed or ended without being closed by us; called once, on
        // the server's thread.
        std::function<void(const AppError& error)> onFailure;
        // The server lost data of this stream (we read too slowly); called on
        // the server's thread.
        std::function<void()> onDataLost;
        // A gap of this many frames in the stream, reported by the server or
        // (not `reported`) shown by its timing; called on the server's thread,
        // in order with onSamples. Without a handler a reported gap counts as
        // lost data.
        std::function<void(size_t frames, int sampleRate, bool reported)> onHole;
    };

    // As `channels`: the source's own channel layout (an output's monitor in
    // stereo, say), for callers that mix down themselves rather than leave it to
    // the server, whose mixes differ.
    static constexpr int kSourceLayout = 0;

    // Connects to `sourceName` and waits until the stream runs. Throws
    // SoundServerError naming the source when it cannot be recorded.
    static QCoro::Task<std::unique_ptr<PulseRecordStream>> open(std::shared_ptr<PulseConnection> connection,
                                                                const QString& sourceName,
                                                                const QString& streamName,
                                                                int sampleRate,
                                                                int channels,
                                                                Handlers handlers);
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Stops delivery at once, handing on first the audio still waiting for the
    // server's timing; no handler runs after this returns.
    void close();

    // Data the server dropped because we read too slowly (overflows, and holes
    // when no onHole handler takes them).
    int overflowCount() const { return m_overflows.load(); }
    const QString& sourceName() const { return m_sourceName; }

private:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, QString sourceName, Handlers handlers);

    static void onState(pa_stream* stream, void* userdata);
    static void onRead(pa_stream* stream, size_t bytes, void* userdata);
    static void onOverflow(pa_stream* stream, void* userdata);
    static void onTiming(pa_stream* stream, void* userdata);
    static void onTimingRequestDone(pa_stream* stream, int success, void* userdata);
    static void onSuspended(pa_stream* stream, void* userdata);
    void noteDataLost();

    // A delivery waiting for the server's timing: samples, or a hole.
    struct Pending {
        int64_t index = 0;
        std::vector<float> samples;
        size_t holeFrames = 0;
        TimePoint arrivedAt;
    };
    void anchorFromServer(pa_stream* stream);
    void askForTiming(pa_stream* stream);
    void deliverPendingIfTimed();
    void deliverPending();
    void deliver(int64_t index, const float* samples, size_t frames, TimePoint arrivedAt);
    void deliverHole(size_t frames);

    std::shared_ptr<PulseConnection> m_connection;
    QString m_sourceName;
    Handlers m_handlers;
    pa_stream* m_stream = nullptr;
    int m_sampleRate = 0;
    int m_channels = 0;
    bool m_running = false;
    bool m_failed = false;
    std::atomic<int> m_overflows{0};
    // Server thread: our position in the stream (bytes read, holes included),
    // the timing it is placed by, and deliveries held until fresh timing comes.
    int64_t m_readIndex = 0;
    RecordStreamTimeline m_timeline{0, 0};
    TimePoint m_askedAt;
    std::deque<Pending> m_pending;
    pa_operation* m_timingRequest = nullptr;
    std::function<void(bool ready, int error)> m_whenSettled;
};

} // namespace kestrova
