#include "platform/linux/PulseRecordStream.h"

#include "platform/linux/PulseConnection.h"
#include "platform/linux/SoundServerError.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace kestrova {

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, QString sourceName, Handlers handlers)
    : m_connection(std::move(connection))
    , m_sourceName(std::move(sourceName))
    , m_handlers(std::move(handlers))
{
}

PulseRecordStream::~PulseRecordStream()
{
    close();
}

QCoro::Task<std::unique_ptr<PulseRecordStream>> PulseRecordStream::open(std::shared_ptr<PulseConnection> connection,
                                                                        const QString& sourceName,
                                                                        const QString& streamName,
                                                                        int sampleRate,
                                                                        int channels,
                                                                        Handlers handlers)
{
    std::unique_ptr<PulseRecordStream> self(new PulseRecordStream(connection, sourceName, std::move(handlers)));
    self->m_sampleRate = sampleRate;
    self->m_channels = channels;

    auto settled = std::make_shared<QPromise<int>>();
    settled->start();
    QFuture<int> ready = settled->future();
    {
        PulseConnection::Locker lock(*connection);
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = static_cast<uint32_t>(sampleRate);
        spec.channels = static_cast<uint8_t>(channels);
        self->m_stream = pa_stream_new(connection->context(), streamName.toUtf8().constData(), &spec, nullptr);
        if (!self->m_stream)
            throw SoundServerError(pa_context_errno(connection->context()),
                                   QStringLiteral("Cannot create a record stream for \"%1\"").arg(sourceName));
        self->m_whenSettled = [settled](bool isReady, int error) {
            settled->addResult(isReady ? 0 : (error ? error : PA_ERR_UNKNOWN));
            settled->finish();
        };
        pa_stream_set_state_callback(self->m_stream, &PulseRecordStream::onState, self.get());
        pa_stream_set_read_callback(self->m_stream, &PulseRecordStream::onRead, self.get());
        pa_stream_set_overflow_callback(self->m_stream, &PulseRecordStream::onOverflow, self.get());

        // About 20 ms per delivery: small enough for lively meters, large enough
        // to keep wake-ups few.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(sampleRate / 50 * channels * sizeof(float));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(self->m_stream, sourceName.toUtf8().constData(), &attr, flags) < 0)
            throw SoundServerError(pa_context_errno(connection->context()),
                                   QStringLiteral("Cannot record from \"%1\"").arg(sourceName));
    }

    const int error = co_await ready;
    if (error != 0)
        throw SoundServerError(error, QStringLiteral("Cannot record from \"%1\"").arg(sourceName));
    co_return self;
}

void PulseRecordStream::close()
{
    if (!m_stream)
        return;
    PulseConnection::Locker lock(*m_connection);
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
    if (pa_stream_get_state(m_stream) == PA_STREAM_READY || pa_stream_get_state(m_stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    m_running = false;
    if (m_whenSettled) {
        m_whenSettled(false, PA_ERR_CONNECTIONTERMINATED);
        m_whenSettled = nullptr;
    }
}

void PulseRecordStream::onState(pa_stream* stream, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        self->m_running = true;
        if (self->m_whenSettled) {
            self->m_whenSettled(true, 0);
            self->m_whenSettled = nullptr;
        }
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    int code = pa_context_errno(pa_stream_get_context(stream));
    if (code == PA_OK)
        code = state == PA_STREAM_FAILED ? PA_ERR_UNKNOWN : PA_ERR_KILLED;
    if (self->m_whenSettled) {
        self->m_whenSettled(false, code);
        self->m_whenSettled = nullptr;
        return;
    }
    if (self->m_running && !self->m_failed) {
        self->m_running = false;
        self->m_failed = true;
        if (self->m_handlers.onFailure)
            self->m_handlers.onFailure(
                SoundServerError(code, QStringLiteral("Recording from \"%1\" ended").arg(self->m_sourceName)));
    }
}

void PulseRecordStream::onRead(pa_stream* stream, size_t, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(self->m_channels);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        if (!data) {
            // A hole: the server has no audio for this stretch of the stream.
            if (self->m_handlers.onHole)
                self->m_handlers.onHole(bytes / frameBytes, self->m_sampleRate);
            else
                self->noteDataLost();
        } else if (self->m_handlers.onSamples)
            self->m_handlers.onSamples(static_cast<const float*>(data), bytes / frameBytes, self->m_sampleRate,
                                       self->m_channels);
        pa_stream_drop(stream);
    }
}

void PulseRecordStream::onOverflow(pa_stream*, void* userdata)
{
    static_cast<PulseRecordStream*>(userdata)->noteDataLost();
}

void PulseRecordStream::noteDataLost()
{
    m_overflows.fetch_add(1);
    if (m_handlers.onDataLost)
        m_handlers.onDataLost();
}

} // namespace kestrova
