#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "foundation/AppError.h"

struct pa_stream;

namespace kestrova {

class PulseConnection;

// A record stream of 32-bit float samples from one source of the sound server.
// The stream does not follow its source elsewhere: when the source goes away the
// stream fails, so a recording never quietly switches to another device.
class PulseRecordStream {
public:
    struct Handlers {
        // Samples (interleaved when channels > 1); called on the server's thread.
        std::function<void(const float* samples, size_t frames, int sampleRate, int channels)> onSamples;
        // The stream failed or ended without being closed by us; called once, on
        // the server's thread.
        std::function<void(const AppError& error)> onFailure;
        // The server lost data of this stream (we read too slowly); called on
        // the server's thread.
        std::function<void()> onDataLost;
        // The server reports a gap of this many frames in the stream; called
        // on the server's thread, in order with onSamples. Without a handler a
        // gap counts as lost data.
        std::function<void(size_t frames, int sampleRate)> onHole;
    };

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

    // Stops delivery at once; no handler runs after this returns.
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
    void noteDataLost();

    std::shared_ptr<PulseConnection> m_connection;
    QString m_sourceName;
    Handlers m_handlers;
    pa_stream* m_stream = nullptr;
    int m_sampleRate = 0;
    int m_channels = 0;
    bool m_running = false;
    bool m_failed = false;
    std::atomic<int> m_overflows{0};
    std::function<void(bool ready, int error)> m_whenSettled;
};

} // namespace kestrova
