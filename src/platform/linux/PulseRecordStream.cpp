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

// A source that delivered nothing for longer than this may have paused; its
// next audio waits for the server's word on where the stream stands.
constexpr microseconds kQuietBeforeAsking{50000};
// Audio that starts the timeline waits for this many timing answers (one asked
// for with each delivery, so they sample different moments of the server's
// processing); audio after a quiet while for this many fresh ones. Neither
// waits longer than kLongestWait.
constexpr int kAnswersBeforePlacing = 4;
constexpr int kFreshAnswersAfterQuiet = 2;
constexpr std::chrono::milliseconds kLongestWait{300};
// Timing is asked for this often while audio flows, and the timeline is pinned
// by the earliest answer of the last kAnswersKept: several answers, so one
// held up in the server does not count, and short enough that a source clock
// running 0.1% slow moves the timeline by only a couple of milliseconds.
constexpr std::chrono::milliseconds kAskEvery{250};
constexpr std::chrono::seconds kAnswersKept{2};
// After a quiet while, fresh answers this much later than the timeline mean the
// source paused (its audio resumes that much later); less is a delivery held
// up on its way.
constexpr microseconds kPaused{20000};
// While audio flows, two answers in a row this much later than the timeline:
// the server lost audio of the stream without a word (a busy PipeWire drops a
// stream's buffers), and what follows comes that much later.
constexpr microseconds kLostAudio{8000};

microseconds bytesToDuration(int64_t bytes, int sampleRate, int channels)
{
    const double bytesPerSecond = double(sampleRate) * double(channels) * sizeof(float);
    return microseconds(int64_t(double(bytes) / bytesPerSecond * 1e6));
}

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
    std::unique_ptr<PulseRecordStream> self(new PulseRecordStream(connection, sourceName, std::move(handlers)));
    self->m_sampleRate = sampleRate;
    const bool sourceLayout = channels == kSourceLayout;
    if (sourceLayout)
        channels = 2; // until the server says what the source has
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
        pa_stream_set_latency_update_callback(self->m_stream, &PulseRecordStream::onTiming, self.get());
        pa_stream_set_suspended_callback(self->m_stream, &PulseRecordStream::onSuspended, self.get());

        // About 20 ms per delivery: small enough for lively meters, large enough
        // to keep wake-ups few.
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(sampleRate / 50 * channels * sizeof(float));
        // The server's timing of the stream comes every second or so by itself.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE
                                                          | PA_STREAM_AUTO_TIMING_UPDATE
                                                          | (sourceLayout ? PA_STREAM_FIX_CHANNELS : 0));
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
    pa_stream_set_latency_update_callback(m_stream, nullptr, nullptr);
    pa_stream_set_suspended_callback(m_stream, nullptr, nullptr);
    // Audio still waiting for the server's timing was captured before the
    // close: it is the recording's, placed by what is known.
    deliverPending();
    if (m_timingRequest) {
        pa_operation_cancel(m_timingRequest);
        pa_operation_unref(m_timingRequest);
        m_timingRequest = nullptr;
    }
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
        if (const pa_sample_spec* spec = pa_stream_get_sample_spec(stream); spec && spec->channels > 0)
            self->m_channels = spec->channels;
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
        const TimePoint now = std::chrono::steady_clock::now();
        // After a quiet while, the source may have paused or we may have been
        // held up; only the server can tell which, so ask before placing more.
        if (self->m_lastArrival && now - *self->m_lastArrival > kQuietBeforeAsking)
            self->recheckTiming();
        self->m_lastArrival = now;
        const size_t frames = bytes / frameBytes;
        if (self->waitingForTiming() || !self->m_pending.empty()) {
            Pending pending;
            pending.index = self->m_readIndex;
            pending.arrivedAt = now;
            if (data)
                pending.samples.assign(static_cast<const float*>(data),
                                       static_cast<const float*>(data) + frames * size_t(self->m_channels));
            else
                pending.holeFrames = frames;
            self->m_pending.push_back(std::move(pending));
            self->askForTiming(stream);
            self->deliverPendingIfTimed();
        } else {
            if (now - self->m_askedAt >= kAskEvery)
                self->askForTiming(stream);
            if (data)
                self->deliver(self->m_readIndex, static_cast<const float*>(data), frames, now);
            else
                self->deliverHole(frames);
        }
        self->m_readIndex += int64_t(bytes);
        pa_stream_drop(stream);
    }
}

void PulseRecordStream::deliver(int64_t index, const float* samples, size_t frames, TimePoint arrivedAt)
{
    if (m_handlers.onSamples)
        m_handlers.onSamples(samples, frames, m_sampleRate, m_channels, captureTimeOf(index, frames, arrivedAt));
}

void PulseRecordStream::deliverHole(size_t frames)
{
    // A hole: the server has no audio for this stretch of the stream.
    if (m_handlers.onHole)
        m_handlers.onHole(frames, m_sampleRate, true);
    else
        noteDataLost();
}

PulseRecordStream::TimePoint PulseRecordStream::captureTimeOf(int64_t index, size_t frames, TimePoint arrivedAt) const
{
    // Nothing was captured after it arrived; an output's monitor hands audio
    // over a little before it plays.
    const microseconds length =
        bytesToDuration(int64_t(frames) * m_channels * int64_t(sizeof(float)), m_sampleRate, m_channels);
    const TimePoint latest = arrivedAt - length + m_playbackDelay;
    if (!m_origin)
        return latest;
    const TimePoint placed = *m_origin + bytesToDuration(index, m_sampleRate, m_channels);
    return std::min(placed, latest);
}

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
    if (!info || info->write_index_corrupt)
        return;
    // The server's figures hold for the moment it sent them; the newest byte
    // in its queue was captured the source's latency before that (a monitor's
    // byte plays the output's latency after).
    const TimePoint now = std::chrono::steady_clock::now();
    const microseconds age(std::clamp<int64_t>(int64_t(pa_timeval_age(&info->timestamp)), 0, 5000000));
    m_playbackDelay = microseconds(int64_t(info->sink_usec));
    const TimePoint newestCaptured = now - age - microseconds(int64_t(info->source_usec)) + m_playbackDelay;
    const Answer answer{newestCaptured - bytesToDuration(info->write_index, m_sampleRate, m_channels), now};
    m_newestAnswerIndex = info->write_index;
    m_answers.push_back(answer);
    while (now - m_answers.front().answeredAt > kAnswersKept)
        m_answers.pop_front();
    ++m_answerCount;
    const auto byOrigin = [](const Answer& a, const Answer& b) { return a.origin < b.origin; };
    const bool flowing = m_origin && !m_recheckFrom && m_pending.empty() && m_answerCount > kAnswersBeforePlacing;
    m_lateAnswers = flowing && answer.origin - *m_origin > kLostAudio ? m_lateAnswers + 1 : 0;
    if (m_lateAnswers == 2) {
        // Written as silence where it was noticed; the audio after it keeps its time.
        m_answers.erase(m_answers.begin(), m_answers.end() - std::min<std::ptrdiff_t>(2, std::ssize(m_answers)));
        const TimePoint later = std::min_element(m_answers.begin(), m_answers.end(), byOrigin)->origin;
        const double lost = std::chrono::duration<double>(later - *m_origin).count();
        m_origin = later;
        m_lateAnswers = 0;
        if (m_handlers.onHole)
            m_handlers.onHole(size_t(std::llround(lost * m_sampleRate)), m_sampleRate, false);
        return;
    }
    if (m_recheckFrom) {
        // Only answers that count the audio since the quiet while say where it goes.
        if (info->write_index < *m_recheckFrom)
            return;
        m_freshEarliest = m_freshAnswers == 0 ? answer.origin : std::min(*m_freshEarliest, answer.origin);
        if (++m_freshAnswers < kFreshAnswersAfterQuiet)
            return;
        m_recheckFrom.reset();
        if (m_origin && *m_freshEarliest - *m_origin > kPaused) {
            // The source paused: its timeline starts again from the fresh answers.
            while (m_answers.size() > size_t(m_freshAnswers))
                m_answers.pop_front();
        }
    }
    m_origin = std::min_element(m_answers.begin(), m_answers.end(), byOrigin)->origin;
}

void PulseRecordStream::recheckTiming()
{
    m_lateAnswers = 0;
    m_recheckFrom = m_readIndex;
    m_freshAnswers = 0;
}

void PulseRecordStream::forgetTiming()
{
    m_lateAnswers = 0;
    m_answers.clear();
    m_answerCount = 0;
    m_origin.reset();
    m_recheckFrom.reset();
}

bool PulseRecordStream::waitingForTiming() const
{
    return !m_origin || m_answerCount < kAnswersBeforePlacing || m_recheckFrom;
}

void PulseRecordStream::deliverPendingIfTimed()
{
    if (m_pending.empty())
        return;
    // Timing from before the waiting audio reached the server says nothing
    // about when it was captured (the source may have paused since).
    const bool timed = !waitingForTiming() && m_newestAnswerIndex >= m_readIndex;
    if (timed || std::chrono::steady_clock::now() - m_pending.front().arrivedAt > kLongestWait)
        deliverPending();
}

void PulseRecordStream::deliverPending()
{
    while (!m_pending.empty()) {
        Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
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
    static_cast<PulseRecordStream*>(userdata)->forgetTiming();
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
