#pragma once

// Bursts played to outputs of the test sound server at known moments, and
// found again in a recorded file, for tests of where captured audio lands.

#include "PulseTestSupport.h"
#include "common/LogRecorder.h"
#include "common/TestSupport.h"
#include "platform/linux/PulseConnection.h"
#include "recording/RecordingTestSupport.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <pulse/stream.h>
#include <string>
#include <vector>

namespace kestrova::test {

using TimePoint = std::chrono::steady_clock::time_point;

inline double secondsBetween(TimePoint from, TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Plays silence to one output from this process, with a short tone burst when
// asked, and notes when each burst reaches the output by the stream's own
// timing (the time until what is already queued has played).
//
// A player opened `corked` sends the output nothing (it stays idle, as one
// nobody plays to) until startPlaying(). One opened with a deep buffer plays
// each burst that much later, but keeps playing through a stall of this
// process shorter than it: then the spacing of its bursts is known exactly,
// in frames of its stream, rather than by its timing reports.
class BurstPlayer {
public:
    static constexpr int kRate = 48000;
    static constexpr double kBurstSeconds = 0.05;

    BurstPlayer(std::shared_ptr<PulseConnection> connection, const QString& sink, double frequency,
                bool corked = false, double bufferSeconds = 0.02)
        : m_connection(std::move(connection))
        , m_frequency(frequency)
    {
        PulseConnection::Locker lock(*m_connection);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        m_stream = pa_stream_new(m_connection->context(), "burst player", &spec, nullptr);
        if (!m_stream)
            return;
        pa_stream_set_write_callback(m_stream, &BurstPlayer::onWrite, this);
        pa_stream_set_underflow_callback(m_stream, &BurstPlayer::onUnderflow, this);
        // A small buffer, topped up every few milliseconds: a burst starts soon
        // after it is asked for.
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(double(kRate) * bufferSeconds) * uint32_t(sizeof(float));
        attr.prebuf = 0;
        attr.minreq = uint32_t(kRate / 200 * sizeof(float));
        attr.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
                                             | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE
                                             | (corked ? PA_STREAM_START_CORKED : 0));
        pa_stream_connect_playback(m_stream, sink.toUtf8().constData(), &attr, flags, nullptr, nullptr);
    }
    ~BurstPlayer()
    {
        PulseConnection::Locker lock(*m_connection);
        if (!m_stream)
            return;
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    BurstPlayer(const BurstPlayer&) = delete;
    BurstPlayer& operator=(const BurstPlayer&) = delete;

    bool isPlaying()
    {
        PulseConnection::Locker lock(*m_connection);
        return m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY;
    }
    // Seconds until what is written now is played; nothing before timing comes.
    std::optional<double> latency()
    {
        PulseConnection::Locker lock(*m_connection);
        pa_usec_t usec = 0;
        int negative = 0;
        if (!m_stream || pa_stream_get_latency(m_stream, &usec, &negative) != 0)
            return std::nullopt;
        return negative ? 0.0 : double(usec) / 1e6;
    }
    // Starts a corked player, with a burst as its first sound.
    void startPlayingWithBurst()
    {
        PulseConnection::Locker lock(*m_connection);
        m_burstRequested = true;
        if (m_stream)
            pa_operation_unref(pa_stream_cork(m_stream, 0, nullptr, nullptr));
    }
    void requestBurst()
    {
        PulseConnection::Locker lock(*m_connection);
        m_burstRequested = true;
    }
    std::vector<TimePoint> burstTimes()
    {
        PulseConnection::Locker lock(*m_connection);
        return m_burstTimes;
    }
    // Where each burst starts in the stream, in seconds of audio written.
    std::vector<double> burstPositions()
    {
        PulseConnection::Locker lock(*m_connection);
        return m_burstPositions;
    }
    // Times the output ran out of this player's audio (and played silence of
    // its own, which shifts what comes after).
    int underflows()
    {
        PulseConnection::Locker lock(*m_connection);
        return m_underflows;
    }

private:
    static void onWrite(pa_stream* stream, size_t bytes, void* userdata)
    {
        auto* self = static_cast<BurstPlayer*>(userdata);
        std::vector<float> samples(bytes / sizeof(float), 0.0f);
        if (self->m_burstRequested) {
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latency, &negative) != 0 || negative)
                latency = 0;
            self->m_burstTimes.push_back(std::chrono::steady_clock::now() + std::chrono::microseconds(latency));
            self->m_burstPositions.push_back(double(self->m_framesWritten) / kRate);
            self->m_burstRequested = false;
            self->m_burstLeft = qint64(kBurstSeconds * kRate);
        }
        for (float& sample : samples) {
            if (self->m_burstLeft <= 0)
                break;
            sample = float(0.5 * std::sin(2.0 * M_PI * self->m_frequency * double(self->m_burstPhase++) / kRate));
            --self->m_burstLeft;
        }
        self->m_framesWritten += qint64(samples.size());
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }
    static void onUnderflow(pa_stream*, void* userdata) { ++static_cast<BurstPlayer*>(userdata)->m_underflows; }

    std::shared_ptr<PulseConnection> m_connection;
    double m_frequency;
    pa_stream* m_stream = nullptr;
    // Server thread, under the loop's lock.
    bool m_burstRequested = false;
    qint64 m_burstLeft = 0;
    qint64 m_burstPhase = 0;
    std::vector<TimePoint> m_burstTimes;
    std::vector<double> m_burstPositions;
    qint64 m_framesWritten = 0;
    int m_underflows = 0;
};

// Two outputs, one recorded as the microphone and one as the system audio,
// and a combine output that feeds both: one player on it reaches both at the
// same moment. On PipeWire the combine output joins its outputs in one graph
// driven by one of them, and the driving output hands what it plays to its
// monitor a graph cycle or more after the other (5 to 32 ms seen). There both
// join the group of the server's own timer-driven driver, which then drives
// them, so they take in each cycle's audio together. PulseAudio ignores the
// property.
class CombinedOutputs {
public:
    explicit CombinedOutputs(const QString& prefix, const QStringList& combineArguments = {})
        : micSink(uniqueDeviceName(prefix + QStringLiteral("_mic")))
        , systemSink(uniqueDeviceName(prefix + QStringLiteral("_system")))
        , bothSink(uniqueDeviceName(prefix + QStringLiteral("_both")))
        , m_mic(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=") + micSink, kFollowTheServersDriver})
        , m_system(QStringLiteral("module-null-sink"),
                   {QStringLiteral("sink_name=") + systemSink, kFollowTheServersDriver})
        , m_both(QStringLiteral("module-combine-sink"),
                 QStringList{QStringLiteral("sink_name=") + bothSink,
                             QStringLiteral("slaves=") + micSink + QLatin1Char(',') + systemSink}
                     + combineArguments)
    {
    }

    bool isLoaded() const { return m_mic.isLoaded() && m_system.isLoaded() && m_both.isLoaded(); }

    const QString micSink;
    const QString systemSink;
    const QString bothSink;

private:
    // The group PipeWire's default configuration gives its dummy driver.
    static inline const QString kFollowTheServersDriver = QStringLiteral("sink_properties=node.group=pipewire.dummy");

    LoadedModule m_mic;
    LoadedModule m_system;
    LoadedModule m_both;
};

inline std::vector<float> readChannel(const QString& path, int channel, int* channels = nullptr)
{
    const test::WavContents wav = readWav(path);
    if (channels)
        *channels = wav.channels;
    std::vector<float> one(wav.channels > 0 ? wav.samples.size() / size_t(wav.channels) : 0);
    for (size_t i = 0; i < one.size(); ++i)
        one[i] = wav.samples[i * size_t(wav.channels) + size_t(channel)];
    return one;
}

// Where each burst begins (seconds): the first loud sample after at least
// 0.2 s without one.
inline std::vector<double> burstStarts(const std::vector<float>& samples)
{
    std::vector<double> starts;
    qint64 lastLoud = -48000;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < 0.05f)
            continue;
        if (qint64(i) - lastLoud > 48000 / 5)
            starts.push_back(double(i) / 48000.0);
        lastLoud = qint64(i);
    }
    return starts;
}

// Counts the times a level meter rose to a burst from near silence (a burst
// reads about 0.8 and falls below 0.2 within a third of a second).
class LoudnessCounter {
public:
    void note(float level)
    {
        if (level < 0.2f)
            m_quiet = true;
        else if (level > 0.4f && m_quiet) {
            m_quiet = false;
            ++m_count;
        }
    }
    int count() const { return m_count; }

private:
    bool m_quiet = true;
    int m_count = 0;
};

inline void pause(int ms)
{
    processEventsUntil([] { return false; }, ms);
}

} // namespace kestrova::test
