/*
 * Opens a libpulse record stream of native-endian float samples from one named source and hands
 * its audio on through the caller's handlers, each delivery stamped with a capture time from
 * RecordStreamTimeline. open creates the stream under the main loop's lock, registers static
 * callbacks with this object as userdata, and suspends on a promise that onState or close settles.
 * On the server's thread, onRead peeks each fragment and advances m_readIndex by its bytes. It
 * then either delivers the fragment at once or queues it in m_pending while askForTiming requests
 * fresh timing. onTiming and onTimingRequestDone feed the server's answers to the timeline and
 * release the queue once it is timed or overdue, and close clears every callback before releasing
 * the stream.
 */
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
#include <pulse/timeval.h>

#include <algorithm>

namespace kestrova {

namespace {

using std::chrono::microseconds;

// Timing is asked for this often while audio flows.
constexpr std::chrono::milliseconds kAskEvery{250};

} // namespace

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
    // The constructor is private, so make_unique cannot reach it and the object is built with new
    // here.
    std::unique_ptr<PulseRecordStream> self(new PulseRecordStream(connection, sourceName, std::move(handlers)));
    self->m_sampleRate = sampleRate;
    // With PA_STREAM_FIX_CHANNELS the server replaces the requested count with the source's own,
    // so 2 is only what the stream starts with; onState reads the real count once the stream is
    // ready.
    const bool sourceLayout = channels == kSourceLayout;
    if (sourceLayout)
        channels = 2; // until the server says what the source has
    self->m_channels = channels;
    self->m_timeline = RecordStreamTimeline(sampleRate, channels);

    // The closure stored in m_whenSettled holds its own copy of this shared pointer, so the
    // promise lives as long as either side needs it. The result is 0 for ready, otherwise a
    // libpulse error code.
    auto settled = std::make_shared<QPromise<int>>();
    settled->start();
    QFuture<int> ready = settled->future();
    {
        // Callbacks cannot run while this lock is held, so m_whenSettled and every callback are in
        // place before the first state change can arrive.
        PulseConnection::Locker lock(*connection);
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = static_cast<uint32_t>(sampleRate);
        spec.channels = static_cast<uint8_t>(channels);
        self->m_stream = pa_stream_new(connection->context(), streamName.toUtf8().constData(), &spec, nullptr);
        if (!self->m_stream)
            throw SoundServerError(pa_context_errno(connection->context()),
                                   QStringLiteral("Cannot create a record stream for \"%1\"").arg(sourceName));
        // A failure that reports error 0 becomes PA_ERR_UNKNOWN, so the awaiting side never
        // mistakes a failure for readiness.
        self->m_whenSettled = [settled](bool isReady, int error) {
            settled->addResult(isReady ? 0 : (error ? error : PA_ERR_UNKNOWN));
            settled->finish();
        };
        // The userdata is a raw pointer to this object, so close, which the destructor runs, must
        // clear these callbacks before the object goes away.
        pa_stream_set_state_callback(self->m_stream, &PulseRecordStream::onState, self.get());
        pa_stream_set_read_callback(self->m_stream, &PulseRecordStream::onRead, self.get());
        pa_stream_set_overflow_callback(self->m_stream, &PulseRecordStream::onOverflow, self.get());
        pa_stream_set_latency_update_callback(self->m_stream, &PulseRecordStream::onTiming, self.get());
        pa_stream_set_suspended_callback(self->m_stream, &PulseRecordStream::onSuspended, self.get());

        // About 20 ms per delivery: small enough for lively meters, large enough
        // to keep wake-ups few.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        // At 48000 Hz in stereo this is 960 frames × 2 × 4 bytes = 7680 bytes, or 20 ms. The
        // integer division truncates rates that are not multiples of 50.
        attr.fragsize = static_cast<uint32_t>(sampleRate / 50 * channels * sizeof(float));
        // The server's timing of the stream comes every second or so by itself.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                                          | PA_STREAM_AUTO_TIMING_UPDATE
                                                          | (sourceLayout ? PA_STREAM_FIX_CHANNELS : 0));
        // If this throws, self is destroyed and its destructor disconnects and releases the stream
        // created above.
        if (pa_stream_connect_record(self->m_stream, sourceName.toUtf8().constData(), &attr, flags) < 0)
            throw SoundServerError(pa_context_errno(connection->context()),
                                   QStringLiteral("Cannot record from \"%1\"").arg(sourceName));
    }

    // Settled by onState when the stream becomes ready or fails, or by close with
    // PA_ERR_CONNECTIONTERMINATED.
    const int error = co_await ready;
    if (error != 0)
        throw SoundServerError(error, QStringLiteral("Cannot record from \"%1\"").arg(sourceName));
    co_return self;
}

void PulseRecordStream::close()
{
    // Because m_stream is reset below, a second call, including the one from the destructor, does
    // nothing.
    if (!m_stream)
        return;
    PulseConnection::Locker lock(*m_connection);
    // The callbacks are cleared first so that the disconnect and unref below cannot call back into
    // this object.
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
    pa_stream_set_latency_update_callback(m_stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(m_stream, nullptr, nullptr);
    // Audio still waiting for the server's timing was captured before the
    // close: it is the recording's, placed by what is known.
    deliverPending();
    // Cancelling the outstanding request keeps onTimingRequestDone from running later against a
    // destroyed object.
    if (m_timingRequest) {
        pa_operation_cancel(m_timingRequest);
        pa_operation_unref(m_timingRequest);
        m_timingRequest = nullptr;
    }
    // Only streams still connecting or connected are disconnected; failed or terminated ones are
    // just released.
    if (pa_stream_get_state(m_stream) == PA_STREAM_READY || pa_stream_get_state(m_stream) == PA_STREAM_CREATING)
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    m_running = false;
    // If open is still awaiting, this makes it throw instead of waiting forever.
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
        // This takes the channel count the server chose, which differs from the request under
        // kSourceLayout.
        if (const pa_sample_spec* spec = pa_stream_get_sample_spec(stream); spec && spec->channels > 0) {
            self->m_channels = spec->channels;
            self->m_timeline.setChannels(spec->channels);
        }
        self->m_running = true;
        // It is cleared after its one call, so the promise is finished exactly once.
        if (self->m_whenSettled) {
            self->m_whenSettled(true, 0);
            self->m_whenSettled = nullptr;
        }
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    int code = pa_context_errno(pa_stream_get_context(stream));
    // With no error on the context, a failed stream reports PA_ERR_UNKNOWN and a terminated one
    // PA_ERR_KILLED.
    if (code == PA_OK)
        code = state == PA_STREAM_FAILED ? PA_ERR_UNKNOWN : PA_ERR_KILLED;
    // A stream that ends before becoming ready fails the pending open rather than reaching
    // onFailure.
    if (self->m_whenSettled) {
        self->m_whenSettled(false, code);
        self->m_whenSettled = nullptr;
        return;
    }
    // m_failed keeps onFailure to a single call even if another failing state follows.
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
    // In stereo a frame is 2 × 4 = 8 bytes.
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(self->m_channels);
    while (pa_stream_readable_size(stream) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        // On a peek error or an empty buffer, the loop leaves without dropping anything.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
            return;
        const TimePoint now = std::chrono::steady_clock::now();
        // This runs before the waiting check, so a fragment arriving after a quiet stretch is
        // already held for fresh answers.
        self->m_timeline.noteArrival(now, self->m_readIndex);
        const size_t frames = bytes / frameBytes;
        // Once anything is queued, later fragments queue behind it, so deliveries keep stream
        // order.
        if (self->m_timeline.waiting() || !self->m_pending.empty()) {
            Pending pending;
            pending.index = self->m_readIndex;
            pending.arrivedAt = now;
            // A null data pointer with a nonzero size is a hole in the stream rather than samples.
            if (data)
                pending.samples.assign(static_cast<const float*>(data),
                                       static_cast<const float*>(data) + frames * size_t(self->m_channels));
            else
                pending.holeFrames = frames;
            self->m_pending.push_back(std::move(pending));
            self->askForTiming(stream);
            self->deliverPendingIfTimed();
        } else {
            // While audio flows, timing is asked for at most every kAskEvery, unless the timeline
            // is checking a run of late answers for lost audio.
            if (now - self->m_askedAt >= kAskEvery || self->m_timeline.checkingForLoss())
                self->askForTiming(stream);
            if (data)
                self->deliver(self->m_readIndex, static_cast<const float*>(data), frames, now);
            else
                self->deliverHole(frames);
        }
        // The index counts bytes, holes included, the same unit as the server's write_index that
        // the timeline compares it with.
        self->m_readIndex += int64_t(bytes);
        // The peeked data pointer is invalid after the drop, which is why queued fragments copy
        // their samples.
        pa_stream_drop(stream);
    }
}

void PulseRecordStream::deliver(int64_t index, const float* samples, size_t frames, TimePoint arrivedAt)
{
    if (m_handlers.onSamples)
        m_handlers.onSamples(samples, frames, m_sampleRate, m_channels,
                             m_timeline.captureTimeOf(index, frames, arrivedAt));
}

void PulseRecordStream::deliverHole(size_t frames)
{
    // A hole: the server has no audio for this stretch of the stream.
    if (m_handlers.onHole)
        m_handlers.onHole(frames, m_sampleRate, true);
    else
        noteDataLost();
}

// Only one timing request is outstanding at a time; further asks wait until it completes.
void PulseRecordStream::askForTiming(pa_stream* stream)
{
    if (m_timingRequest)
        return;
    m_askedAt = std::chrono::steady_clock::now();
    m_timingRequest = pa_stream_update_timing_info(stream, &PulseRecordStream::onTimingRequestDone, this);
    // No way to ask: place what waits by when it arrived.
    if (!m_timingRequest)
        deliverPending();
}

void PulseRecordStream::anchorFromServer(pa_stream* stream)
{
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    // Timing whose write index the server marks corrupt is ignored rather than fed to the
    // timeline.
    if (!info || info->write_index_corrupt)
        return;
    RecordStreamTimeline::Answer answer;
    answer.writeIndex = info->write_index;
    answer.sourceLatency = std::chrono::microseconds(int64_t(info->source_usec));
    answer.sinkLatency = std::chrono::microseconds(int64_t(info->sink_usec));
    answer.age = std::chrono::microseconds(int64_t(pa_timeval_age(&info->timestamp)));
    // Passing whether deliveries wait stops the timeline from judging lost audio while queued
    // audio still lacks timing.
    const size_t lost = m_timeline.takeAnswer(answer, std::chrono::steady_clock::now(), !m_pending.empty());
    // Audio the timing shows lost is handed on as an unreported hole; without an onHole handler it
    // is not counted.
    if (lost > 0 && m_handlers.onHole)
        m_handlers.onHole(lost, m_sampleRate, false);
}

void PulseRecordStream::deliverPendingIfTimed()
{
    if (m_pending.empty())
        return;
    // Timing from before the waiting audio reached the server says nothing
    // about when it was captured (the source may have paused since).
    const bool timed = !m_timeline.waiting() && m_timeline.counted(m_readIndex);
    // Only the oldest queued item is tested, because the items behind it arrived later and cannot
    // be more overdue.
    if (timed || m_timeline.overdue(m_pending.front().arrivedAt, std::chrono::steady_clock::now()))
        deliverPending();
}

void PulseRecordStream::deliverPending()
{
    while (!m_pending.empty()) {
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        // holeFrames of 0 marks samples, whose frame count is recovered as the sample count
        // divided by m_channels.
        if (pending.holeFrames == 0)
            deliver(pending.index, pending.samples.data(), pending.samples.size() / size_t(m_channels),
                    pending.arrivedAt);
        else
            deliverHole(pending.holeFrames);
    }
}

void PulseRecordStream::onTiming(pa_stream* stream, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    self->anchorFromServer(stream);
    self->deliverPendingIfTimed();
}

void PulseRecordStream::onTimingRequestDone(pa_stream*, int success, void* userdata)
{
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // The finished operation is released and the pointer cleared before delivery, so a later
    // askForTiming can issue a new request.
    pa_operation_unref(self->m_timingRequest);
    self->m_timingRequest = nullptr;
    // A failed answer will not improve by waiting: place what waits as it is.
    if (!success)
        self->deliverPending();
    else
        self->deliverPendingIfTimed(); // or asks again with the next delivery
}

void PulseRecordStream::onSuspended(pa_stream*, void* userdata)
{
    // The source stops or starts again: its timeline moves on without it.
    static_cast<PulseRecordStream*>(userdata)->m_timeline.forget();
}

void PulseRecordStream::onOverflow(pa_stream*, void* userdata)
{
    static_cast<PulseRecordStream*>(userdata)->noteDataLost();
}

void PulseRecordStream::noteDataLost()
{
    // Atomic because overflowCount may be read on a thread other than the server's.
    m_overflows.fetch_add(1);
    if (m_handlers.onDataLost)
        m_handlers.onDataLost();
}

} // namespace kestrova
