#include "detection/SystemAudioActivityMonitor.h"

#include "foundation/AppError.h"
#include "platform/linux/PulseConnection.h"

#include <QPointer>
#include <QTimer>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

namespace kestrova {

SystemAudioActivityMonitor::SystemAudioActivityMonitor(float speechThreshold, double sustainedDuration, double resetDelay,
                                                       std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent)
    , m_speechThreshold(speechThreshold)
    , m_sustainedDuration(sustainedDuration)
    , m_resetDelay(resetDelay)
    , m_clock(std::move(clock))
{
}

SystemAudioActivityMonitor::~SystemAudioActivityMonitor()
{
    ++m_generation;
    teardownConnection();
}

quint64 SystemAudioActivityMonitor::fragmentCount() const
{
    std::lock_guard lock(m_evaluatorMutex);
    return m_fragments;
}

void SystemAudioActivityMonitor::start()
{
    if (m_isRunning || m_isStarting || !screenCaptureAccessGranted || !screenCaptureAccessGranted())
        return;
    m_isStarting = true;
    startStream(m_generation.load());
}

QCoro::Task<> SystemAudioActivityMonitor::startStream(quint64 generation)
{
    QPointer<SystemAudioActivityMonitor> self(this);
    std::shared_ptr<PulseConnection> connection;
    QString source;
    try {
        connection = co_await PulseConnection::connect(streamName);
        if (!self || generation != self->m_generation)
            co_return;
        const PulseServerInfo info = co_await connection->serverInfo();
        if (!self || generation != self->m_generation)
            co_return;
        const QString sink = outputName.isEmpty() ? info.defaultSinkName : outputName;
        if (!sink.isEmpty()) {
            const auto monitor = co_await connection->monitorSourceOfSink(sink);
            if (!self || generation != self->m_generation)
                co_return;
            source = monitor.value_or(QString());
        }
    } catch (const AppError&) {
        // A missing server or output leaves the monitor idle, silently; the
        // next start() tries again.
    }
    if (!self || generation != self->m_generation)
        co_return;
    m_isStarting = false;
    if (source.isEmpty()) {
        resetEvaluator();
        emit stateChanged();
        co_return;
    }
    m_connection = connection;
    {
        PulseConnection::Locker lock(*m_connection);
        openStreamLocked(source);
        if (m_stream) {
            pa_context_set_subscribe_callback(
                m_connection->context(),
                [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
                    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER)
                        return;
                    auto* monitor = static_cast<SystemAudioActivityMonitor*>(userdata);
                    const quint64 generation = monitor->m_generation.load();
                    QMetaObject::invokeMethod(monitor, [monitor, generation] { monitor->handleServerEvent(generation); },
                                              Qt::QueuedConnection);
                },
                this);
            if (pa_operation* op = pa_context_subscribe(m_connection->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
                pa_operation_unref(op);
        }
    }
    if (!m_stream) {
        teardownConnection();
        resetEvaluator();
        emit stateChanged();
        co_return;
    }
    m_connection->setFailureHandler([this, generation](int) {
        QMetaObject::invokeMethod(this, [this, generation] { handleConnectionLost(generation); }, Qt::QueuedConnection);
    });
    m_isRunning = true;
    emit stateChanged();
    // The subscription only reports changes after it took effect: a default
    // output chosen between the lookup above and then would be missed.
    if (outputName.isEmpty())
        handleServerEvent(generation);
}

void SystemAudioActivityMonitor::openStreamLocked(const QString& sourceName)
{
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = sampleRate;
    // Stereo, like the outputs it watches, mixed down here: servers mix to
    // mono each their own way (PipeWire's is about 3 dB louder than PulseAudio's).
    spec.channels = monitorChannels;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    pa_stream* stream = pa_stream_new(m_connection->context(), streamName.toUtf8().constData(), &spec, &map);
    if (!stream)
        return;
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* stream, void* userdata) {
            const pa_stream_state_t state = pa_stream_get_state(stream);
            if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
                return;
            auto* monitor = static_cast<SystemAudioActivityMonitor*>(userdata);
            const quint64 generation = monitor->m_generation.load();
            // Read under the server's lock: a stream replaced by then is not ours to report.
            const quint64 serial = monitor->m_streamSerial;
            QMetaObject::invokeMethod(
                monitor, [monitor, generation, serial] { monitor->handleStreamStopped(generation, serial); },
                Qt::QueuedConnection);
        },
        this);
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* stream, size_t, void* userdata) {
            auto* monitor = static_cast<SystemAudioActivityMonitor*>(userdata);
            while (pa_stream_readable_size(stream) > 0) {
                const void* data = nullptr;
                size_t bytes = 0;
                if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                    return;
                if (data) // a hole (lost data) carries no level
                    monitor->handleFragment(static_cast<const float*>(data), bytes / (sizeof(float) * monitorChannels));
                pa_stream_drop(stream);
            }
        },
        this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    // With latency adjustment the server splits the asked latency between the
    // output's buffer and the transfer, so twice the fragment is asked for.
    attr.fragsize = static_cast<uint32_t>(sampleRate / 1000 * 2 * fragmentMilliseconds * sizeof(float) * monitorChannels);
    // The output may suspend while nothing plays: no wake-ups at all then.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND
                                                      | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, sourceName.toUtf8().constData(), &attr, flags) < 0) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return;
    }
    m_stream = stream;
    ++m_streamSerial;
    m_sourceName = sourceName;
}

void SystemAudioActivityMonitor::closeStreamLocked()
{
    if (!m_stream)
        return;
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(m_stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING)
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

void SystemAudioActivityMonitor::teardownConnection()
{
    if (!m_connection)
        return;
    {
        PulseConnection::Locker lock(*m_connection);
        closeStreamLocked();
        pa_context_set_subscribe_callback(m_connection->context(), nullptr, nullptr);
    }
    m_connection->setFailureHandler(nullptr);
    m_connection.reset();
    m_sourceName.clear();
}

void SystemAudioActivityMonitor::handleFragment(const float* samples, size_t frames)
{
    const float level = mixedRmsLevel(samples, frames, monitorChannels);
    const qint64 now = m_clock->uptimeMs();
    std::lock_guard lock(m_evaluatorMutex);
    ++m_fragments;
    if (!m_evaluator) {
        m_evaluator.emplace(m_speechThreshold, m_sustainedDuration, m_resetDelay, [this](bool active) {
            // Published on the main thread, apart from the lock held here.
            QMetaObject::invokeMethod(this, [this, active] { publish(active); }, Qt::QueuedConnection);
        });
    }
    m_evaluator->process(level, now);
}

void SystemAudioActivityMonitor::publish(bool active)
{
    if (onSpeechActivityChanged)
        onSpeechActivityChanged(active);
}

void SystemAudioActivityMonitor::resetEvaluator()
{
    std::lock_guard lock(m_evaluatorMutex);
    if (m_evaluator)
        m_evaluator->reset();
}

void SystemAudioActivityMonitor::stop()
{
    ++m_generation;
    m_isStarting = false;
    m_followingOutput = false;
    m_streamLost = false;
    m_sameOutputReopens = 0;
    m_isRunning = false;
    teardownConnection();
    resetEvaluator();
}

void SystemAudioActivityMonitor::handleStreamStopped(quint64 generation, quint64 serial)
{
    if (generation != m_generation || !m_isRunning || serial != m_streamSerial)
        return;
    if (!outputName.isEmpty() || !m_connection) {
        goIdle();
        return;
    }
    // The server ends a stream whose output went away, and a session manager
    // may end it while moving things to a new default or while the output
    // stays: listen to the default output's monitor, else go idle.
    {
        PulseConnection::Locker lock(*m_connection);
        closeStreamLocked();
    }
    m_streamLost = true;
    if (m_followingOutput) {
        m_outputChangedAgain = true;
        return;
    }
    followDefaultOutput(generation);
}

void SystemAudioActivityMonitor::handleConnectionLost(quint64 generation)
{
    if (generation != m_generation || !m_isRunning)
        return;
    goIdle();
}

void SystemAudioActivityMonitor::goIdle()
{
    // Stopped by the server (output gone, server gone): idle until the next start().
    ++m_generation;
    m_isRunning = false;
    m_followingOutput = false;
    m_streamLost = false;
    m_sameOutputReopens = 0;
    teardownConnection();
    resetEvaluator();
    emit stateChanged();
}

void SystemAudioActivityMonitor::handleServerEvent(quint64 generation)
{
    if (generation != m_generation || !m_isRunning || !outputName.isEmpty())
        return;
    if (m_followingOutput) {
        m_outputChangedAgain = true;
        return;
    }
    followDefaultOutput(generation);
}

QCoro::Task<> SystemAudioActivityMonitor::followDefaultOutput(quint64 generation)
{
    QPointer<SystemAudioActivityMonitor> self(this);
    m_followingOutput = true;
    do {
        m_outputChangedAgain = false;
        std::shared_ptr<PulseConnection> connection = m_connection;
        std::optional<QString> monitor;
        try {
            const PulseServerInfo info = co_await connection->serverInfo();
            if (!self || generation != self->m_generation)
                co_return;
            if (!info.defaultSinkName.isEmpty())
                monitor = co_await connection->monitorSourceOfSink(info.defaultSinkName);
        } catch (const AppError&) {
            // Keep listening where we are; a broken server ends the stream anyway.
        }
        if (!self || generation != self->m_generation)
            co_return;
        const bool otherOutput = monitor && !monitor->isEmpty() && *monitor != m_sourceName;
        const bool sameOutputAgain = monitor && !monitor->isEmpty() && !otherOutput && m_streamLost
            && m_sameOutputReopens < sameOutputReopenLimit;
        if (otherOutput || sameOutputAgain) {
            m_sameOutputReopens = otherOutput ? 0 : m_sameOutputReopens + 1;
            {
                PulseConnection::Locker lock(*m_connection);
                closeStreamLocked();
                openStreamLocked(*monitor);
            }
            if (!m_stream) {
                goIdle();
                co_return;
            }
            m_streamLost = false;
            if (sameOutputAgain) {
                const quint64 reopened = m_streamSerial;
                QTimer::singleShot(anotherOutputWaitMs, this, [this, generation, reopened] {
                    if (generation == m_generation && m_streamSerial == reopened && !m_streamLost)
                        m_sameOutputReopens = 0;
                });
            }
            emit stateChanged();
        }
    } while (m_outputChangedAgain);
    m_followingOutput = false;
    if (m_streamLost)
        awaitAnotherDefaultOutput(generation);
}

void SystemAudioActivityMonitor::awaitAnotherDefaultOutput(quint64 generation)
{
    // The stream ended and the server names no other output yet. PulseAudio
    // picks the next default as the old one goes, but a session manager (as
    // WirePlumber on PipeWire) does so a moment later and then reports a server
    // change: the monitor listens there if one comes soon, else goes idle.
    const quint64 lostStream = m_streamSerial;
    QTimer::singleShot(anotherOutputWaitMs, this, [this, generation, lostStream] {
        if (generation == m_generation && m_isRunning && m_streamLost && m_streamSerial == lostStream)
            goIdle();
    });
}

// MARK: - AudioActivityMonitor

AudioActivityMonitor::AudioActivityMonitor(std::shared_ptr<AudioActivityMonitoring> systemMonitor, QObject* parent)
    : QObject(parent)
    , m_systemMonitor(std::move(systemMonitor))
{
    QPointer<AudioActivityMonitor> self(this);
    m_systemMonitor->onSpeechActivityChanged = [self](bool active) {
        if (self && self->onSpeechActivityChanged)
            self->onSpeechActivityChanged(active);
    };
}

AudioActivityMonitor::~AudioActivityMonitor()
{
    m_systemMonitor->onSpeechActivityChanged = nullptr;
}

void AudioActivityMonitor::start()
{
    m_systemMonitor->start();
}

void AudioActivityMonitor::stop()
{
    m_systemMonitor->stop();
    // Always one false after a stop, on a later turn of the main loop like
    // every other report, also when speech was never reported.
    QTimer::singleShot(0, this, [this] {
        if (onSpeechActivityChanged)
            onSpeechActivityChanged(false);
    });
}

} // namespace kestrova
