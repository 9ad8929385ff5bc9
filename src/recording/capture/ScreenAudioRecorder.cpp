/*
 * Records the microphone and the output's monitor from a sound server into two mono track files at
 * one target rate, keeping both on one recording clock. start connects, picks the sources and
 * opens two record streams whose handlers run on the server's thread, copy each delivery and queue
 * it on m_processingQueue. There processMono converts the rate, places the block on the clock
 * (silence for gaps, trimming for overlap, a drift ratio for the resampler), applies gain and
 * writes it, then posts levels and activity to the main thread. A shared DeliveryGate, a lock plus
 * the engine pointer, lets callbacks outlive the engine harmlessly. stop drains the queue, pads
 * and closes the tracks, then logs what timekeeping cost.
 */
#include "recording/capture/ScreenAudioRecorder.h"

#include "foundation/AppLogger.h"
#include "platform/linux/PulseConnection.h"
#include "platform/linux/PulseRecordStream.h"
#include "platform/linux/SoundServerError.h"
#include "recording/SampleRateConverter.h"
#include "recording/capture/CaptureLevels.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QMetaObject>
#include <cmath>
#include <vector>

namespace kestrova {

namespace {

// Seconds between unforced level posts in emitLevels, so at most 20 posts a second.
constexpr double kLevelEmitInterval = 0.05;
// Seconds between activity posts for one source, so each source posts at most 4 times a second.
constexpr double kActivityEmitInterval = 0.25;

// Formats an error's domain, code and message as key=value fields for the log lines below.
QString errorFields(const AppError& error)
{
    return QStringLiteral("domain=%1 code=%2 message=%3").arg(error.domain()).arg(error.code()).arg(error.message());
}

} // namespace

// Every case gets the same domain, code 0 and message; only m_case tells them apart.
RecorderError::RecorderError(Case c)
    : AppError(QStringLiteral("RecorderError"), 0, QStringLiteral("No active display found for system audio capture"))
    , m_case(c)
{
}

// True only for that domain with one of the three listed codes; handleStreamStopped still logs
// such a stop but does not report it as an interruption.
bool isBenignScreenCaptureStopError(const QString& domain, int code)
{
    return domain == QLatin1String("SCStreamErrorDomain") && (code == -3808 || code == -3817 || code == -3821);
}

// Both track files are opened here, before any stream exists, and the gains are clamped once so
// every later read sees values in clampedGain's range.
ScreenAudioRecorder::ScreenAudioRecorder(const RecordingSessionPaths& session,
                                         double targetSampleRate,
                                         double micGain,
                                         double systemGain,
                                         bool autoLevelEnabled,
                                         RecordingLevelHandler levelUpdateHandler,
                                         RecordingActivityHandler activityUpdateHandler,
                                         RecordingInterruptionHandler interruptionHandler,
                                         Options options)
    : m_session(session)
    , m_targetSampleRate(targetSampleRate)
    , m_options(std::move(options))
    , m_micGain(clampedGain(micGain))
    , m_systemGain(clampedGain(systemGain))
    , m_autoLevelEnabled(autoLevelEnabled)
    , m_levelUpdateHandler(std::move(levelUpdateHandler))
    , m_activityUpdateHandler(std::move(activityUpdateHandler))
    , m_interruptionHandler(std::move(interruptionHandler))
    , m_micTiming(targetSampleRate)
    , m_systemTiming(targetSampleRate)
    , m_processingQueue(QString::fromLatin1(kProcessingQueueLabel))
{
    // Without an injected clock the system uptime clock drives the emit throttling in nowSeconds.
    if (!m_options.clock)
        m_options.clock = Clock::system();
    // Callbacks hold the gate, not the engine: they lock it and check engine, which the destructor
    // clears, so a late delivery finds null and returns.
    m_gate = std::make_shared<DeliveryGate>();
    m_gate->engine = this;
    m_mainContext = std::make_unique<QObject>();
    // A token only for its lifetime: coroutines keep a weak_ptr to it and, after each co_await,
    // stop if it expired, since the engine may be destroyed while they wait.
    m_alive = std::make_shared<char>(0);
    // Level posts before the first block show the configured gains rather than zero.
    m_mic.effectiveGain = m_micGain;
    m_system.effectiveGain = m_systemGain;
    m_micWriter = std::make_unique<MonoFileWriter>(session.micCaptureURL, targetSampleRate);
    m_systemWriter = std::make_unique<MonoFileWriter>(session.systemCaptureURL, targetSampleRate);
}

// The progress object is shared with the live encoder; appendToTrack and settleQuietTrack only
// report to it once it exists, and the encoder is told the target rate rounded to whole hertz.
void ScreenAudioRecorder::encodeWhileRecording(LiveEncoder::Options options)
{
    m_progress = std::make_shared<CaptureProgress>();
    options.sampleRate = std::llround(m_targetSampleRate);
    m_liveEncoder = std::make_shared<LiveEncoder>(m_session, m_progress, std::move(options));
}

// Clearing the engine under the gate's lock waits for any callback already inside it, and every
// later one returns at once; only then are the streams closed and the queue drained into the
// writers.
ScreenAudioRecorder::~ScreenAudioRecorder()
{
    {
        std::lock_guard lock(m_gate->lock);
        m_gate->engine = nullptr;
    }
    closeStreams();
    // Buffers already queued still reach the writers before they close.
    m_processingQueue.sync();
}

// Used only to throttle level and activity posts; placing audio on the recording's clock uses
// steady_clock capture times instead.
double ScreenAudioRecorder::nowSeconds() const
{
    return double(m_options.clock->uptimeMs()) / 1000.0;
}

int ScreenAudioRecorder::overflowCount() const
{
    return m_overflows.load();
}

void ScreenAudioRecorder::postToMain(std::function<void()> call)
{
    // The call carries copies of everything it needs, so it may run after the
    // engine is gone (the final levels of a stop, for instance).
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

// Resolves the output and microphone, opens both streams and, when no sink is configured, starts
// following the default output; any failure throws and leaves no stream open.
QCoro::Task<> ScreenAudioRecorder::start(std::optional<QString> selectedMicrophoneID)
{
    std::shared_ptr<PulseConnection> connection = co_await PulseConnection::connect(QStringLiteral("Kestrova"));
    const PulseServerInfo server = co_await connection->serverInfo();

    // System audio is the monitor of the output everything plays to. Without
    // one there is no recording: a call holding only the microphone is worse
    // than a clear error.
    const QString sinkName = m_options.systemSinkName.isEmpty() ? server.defaultSinkName : m_options.systemSinkName;
    if (sinkName.isEmpty())
        throw SoundServerError::missing(QStringLiteral("No audio output found for system audio capture"));
    // The monitor is the source that carries what the sink plays; a sink without one ends the
    // start here.
    const std::optional<QString> monitor = co_await connection->monitorSourceOfSink(sinkName);
    if (!monitor)
        throw SoundServerError::missing(
            QStringLiteral("The audio output \"%1\" has no monitor for system audio capture").arg(sinkName));

    QString micSource;
    // A named microphone must exist on the server; an empty or absent ID falls back to the
    // server's default source.
    if (selectedMicrophoneID && !selectedMicrophoneID->isEmpty()) {
        const std::optional<PulseSourceInfo> found = co_await connection->sourceNamed(*selectedMicrophoneID);
        if (!found)
            throw SoundServerError::missing(
                QStringLiteral("The microphone \"%1\" is not available").arg(*selectedMicrophoneID));
        micSource = found->name;
    } else {
        micSource = server.defaultSourceName;
        if (micSource.isEmpty())
            throw SoundServerError::missing(QStringLiteral("No default microphone found"));
    }

    {
        // A new start clears the previous run's stop error and interruption flag, so this run can
        // report its own interruption once.
        std::lock_guard lock(m_stopErrorLock);
        m_stopCallbackError.reset();
    }
    {
        std::lock_guard lock(m_interruptionLock);
        m_hasReportedInterruption = false;
    }

    // The application plays no sound of its own, so nothing of ours reaches the
    // monitor; the system track holds only what others play.
    const int rate = int(std::lround(m_targetSampleRate));
    // The origin is set before the streams open, so every capture time is measured from here;
    // processMono only sets it itself when samples arrive without a start.
    m_clockOrigin = std::chrono::steady_clock::now();
    m_connection = connection;
    // Handlers capture a copy of the gate pointer, never this, so they stay valid after the engine
    // is gone.
    std::shared_ptr<DeliveryGate> gate = m_gate;
    // Losing the connection goes through handleStreamStopped, so it is reported as an interruption
    // unless its domain and code are among the benign ones.
    m_connection->setFailureHandler([gate](int code) {
        std::lock_guard lock(gate->lock);
        if (gate->engine)
            gate->engine->handleStreamStopped(SoundServerError(code, QStringLiteral("Connection to the sound server lost")));
    });
    try {
        // The output's monitor in its own layout, mixed down here (the mean of
        // its channels): each sound server mixes to mono its own way, and the
        // system track's level should not depend on which one runs.
        m_systemStream = co_await PulseRecordStream::open(connection, *monitor, QStringLiteral("System audio"), rate,
                                                          PulseRecordStream::kSourceLayout,
                                                          handlersFor(RecordingCaptureSource::system));
        // The microphone is opened with one channel, so its deliveries take the mono path in
        // handleDeliveredSamples with no mix-down.
        m_micStream = co_await PulseRecordStream::open(connection, micSource, QStringLiteral("Microphone"), rate, 1,
                                                       handlersFor(RecordingCaptureSource::microphone));
    } catch (...) {
        // Nothing half-running: a start that fails records nothing at all.
        closeStreams();
        // The streams and connection are dropped as well as closed, so a later stop sees no stream
        // and returns at once.
        m_systemStream.reset();
        m_micStream.reset();
        m_connection.reset();
        throw;
    }
    m_systemSourceName = *monitor;
    m_systemSinkName = sinkName;
    m_micSourceName = micSource;
    AppLogger::info(AppLogger::Category::Recording,
                    QStringLiteral("Capturing microphone=%1 systemAudio=%2").arg(micSource, *monitor));
    // Output events only matter when the default output is followed; a configured sink never
    // changes.
    if (m_options.systemSinkName.isEmpty()) {
        // The check runs on the main thread through the engine's own context object; Qt drops a
        // queued call whose context object has been deleted, so an event queued just before
        // destruction does nothing.
        m_connection->setOutputEventHandler([gate] {
            std::lock_guard lock(gate->lock);
            if (ScreenAudioRecorder* engine = gate->engine)
                QMetaObject::invokeMethod(engine->m_mainContext.get(), [engine] { engine->scheduleOutputCheck(); },
                                          Qt::QueuedConnection);
        });
        // The default may have moved while the streams opened.
        scheduleOutputCheck();
    }
}

// Builds the four callbacks of one stream; all of them lock the gate, so none touches an engine
// being destroyed.
PulseRecordStream::Handlers ScreenAudioRecorder::handlersFor(RecordingCaptureSource source)
{
    std::shared_ptr<DeliveryGate> gate = m_gate;
    PulseRecordStream::Handlers handlers;
    // On the server's thread: copy out of the server's memory and hand over.
    handlers.onSamples = [gate, source](const float* samples, size_t frames, int rate, int channels,
                                        TimePoint capturedAt) {
        // The lock is held across the copy and the queueing, so the destructor cannot clear engine
        // and sync the queue between the check and the async call.
        std::lock_guard lock(gate->lock);
        ScreenAudioRecorder* engine = gate->engine;
        if (!engine)
            return;
        // The server's buffer is only valid during the call: frames times channels interleaved
        // floats are copied out here.
        std::vector<float> data(samples, samples + frames * size_t(channels));
        engine->m_processingQueue.async([engine, source, data = std::move(data), rate, channels, capturedAt]() mutable {
            engine->handleDeliveredSamples(std::move(data), rate, channels, source, capturedAt);
        });
    };
    // A gap the server announced: its length at the stream's rate is converted to the target rate,
    // e.g. 480 frames at 48000 Hz into a 44100 Hz target gives 441 frames of silence.
    handlers.onHole = [gate, source](size_t frames, int rate, bool reported) {
        std::lock_guard lock(gate->lock);
        ScreenAudioRecorder* engine = gate->engine;
        // A rate of zero or less is skipped, as the conversion would divide by it.
        if (!engine || rate <= 0)
            return;
        const qint64 atTarget = std::llround(double(frames) * engine->m_targetSampleRate / double(rate));
        engine->m_processingQueue.async(
            [engine, source, atTarget, reported] { engine->handleStreamHole(atTarget, source, reported); });
    };
    // Only counted here; noteOverflows and stop log the count later, off the server's thread.
    handlers.onDataLost = [gate] {
        std::lock_guard lock(gate->lock);
        if (gate->engine)
            gate->engine->m_overflows.fetch_add(1);
    };
    // Only the system stream of a followed default output survives its own failure; any other
    // stream failure stops the recording.
    const bool followsOutput = source == RecordingCaptureSource::system && m_options.systemSinkName.isEmpty();
    handlers.onFailure = [gate, followsOutput](const AppError& error) {
        std::lock_guard lock(gate->lock);
        ScreenAudioRecorder* engine = gate->engine;
        if (!engine)
            return;
        if (!followsOutput) {
            engine->handleStreamStopped(error);
            return;
        }
        // The recorded output went away: record whatever is the default now.
        const QString message = error.message();
        // The lost flag and the new check are set on the main thread, where the output checks run,
        // so they need no lock.
        QMetaObject::invokeMethod(engine->m_mainContext.get(), [engine, message] {
            AppLogger::info(AppLogger::Category::Recording,
                            QStringLiteral("System audio output went away (%1); following the default output.").arg(message));
            engine->m_systemStreamLost = true;
            engine->scheduleOutputCheck();
        }, Qt::QueuedConnection);
    };
    return handlers;
}

// Coalesces requests: while a check runs, a new request only sets m_outputCheckAgain and the
// running loop checks once more; nothing runs while stopping, without a connection or with a
// configured sink.
void ScreenAudioRecorder::scheduleOutputCheck()
{
    if (m_stopping || !m_connection || !m_options.systemSinkName.isEmpty())
        return;
    if (m_outputCheckRunning) {
        m_outputCheckAgain = true;
        return;
    }
    m_outputCheckRunning = true;
    // Started without awaiting; the task clears m_outputCheckRunning itself when its loop ends.
    followDefaultOutput();
}

// Repeats the check while requests arrived during the last one, so the final check always sees the
// latest default output.
QCoro::Task<> ScreenAudioRecorder::followDefaultOutput()
{
    const std::weak_ptr<char> alive = m_alive;
    do {
        m_outputCheckAgain = false;
        co_await checkDefaultOutputOnce();
        // The engine is gone: return without touching any member.
        if (alive.expired())
            co_return;
    } while (m_outputCheckAgain && !m_stopping);
    m_outputCheckRunning = false;
}

// Reopens the system stream on the current default output's monitor when the default changed or
// the old stream was lost; each await is followed by a check that the engine still lives and is
// not stopping.
QCoro::Task<> ScreenAudioRecorder::checkDefaultOutputOnce()
{
    const std::weak_ptr<char> alive = m_alive;
    // A local copy keeps the connection alive across the awaits even if stop resets m_connection
    // meanwhile.
    const std::shared_ptr<PulseConnection> connection = m_connection;
    std::optional<PulseServerInfo> server;
    try {
        server = co_await connection->serverInfo();
    } catch (const AppError&) {
        // A broken connection is reported by its own handler.
    }
    if (alive.expired() || m_stopping || !server)
        co_return;
    const QString sink = server->defaultSinkName;
    // No default output is only an interruption once the system stream is lost; a working stream
    // keeps recording the old output.
    if (sink.isEmpty()) {
        if (m_systemStreamLost)
            handleNoOutput();
        co_return;
    }
    // Same output and still delivering: nothing to do.
    if (sink == m_systemSinkName && !m_systemStreamLost)
        co_return;

    // Tells a failed query, where a next event will follow, from an output that answered but has
    // no monitor, which counts as no output.
    bool sinkFound = true;
    std::optional<QString> monitor;
    try {
        monitor = co_await connection->monitorSourceOfSink(sink);
    } catch (const AppError&) {
        // The default is on its way out; the server's next event names the next one.
        sinkFound = false;
    }
    if (alive.expired() || m_stopping)
        co_return;
    if (!monitor) {
        if (sinkFound && m_systemStreamLost)
            handleNoOutput();
        co_return;
    }

    // From here until the new monitor delivers, the system track gets silence
    // (written when its first audio arrives, counted as the switch's).
    if (m_systemStream)
        m_systemStream->close();
    // Set on the processing queue so it lands after every block already queued from the old
    // stream; processMono then treats the next system audio as the new output's first.
    m_processingQueue.async([this] { m_systemSwitchPending = true; });
    const QString previous = m_systemSinkName;
    std::unique_ptr<PulseRecordStream> stream;
    std::optional<AppError> failure;
    try {
        stream = co_await PulseRecordStream::open(connection, *monitor, QStringLiteral("System audio"),
                                                  int(std::lround(m_targetSampleRate)), PulseRecordStream::kSourceLayout,
                                                  handlersFor(RecordingCaptureSource::system));
    } catch (const AppError& error) {
        failure = error;
    }
    if (alive.expired() || m_stopping)
        co_return; // a stream opened meanwhile closes as it goes
    // Assigned even when the open failed, so m_systemStream is then empty and the closed old
    // stream is released.
    m_systemStream = std::move(stream);
    if (failure) {
        // The stream stays lost, so the next output event or the next empty default retries or
        // reports it.
        m_systemStreamLost = true;
        AppLogger::warn(AppLogger::Category::Recording,
                        QStringLiteral("Cannot record the output \"%1\" for system audio: %2").arg(sink, failure->message()));
        co_return;
    }
    m_systemStreamLost = false;
    m_systemSinkName = sink;
    m_systemSourceName = *monitor;
    // The new output is now recorded; the count of switches goes up by one.
    ++m_outputSwitches;
    AppLogger::info(AppLogger::Category::Recording,
                    QStringLiteral("System audio now follows the output \"%1\" (was \"%2\"); systemAudio=%3")
                        .arg(sink, previous, *monitor));
}

void ScreenAudioRecorder::handleNoOutput()
{
    reportInterruptionIfNeeded(QStringLiteral("Audio capture stopped unexpectedly."),
                               SoundServerError::missing(QStringLiteral("No audio output found for system audio capture")));
}

// Detaches the connection's handlers before closing, so no failure or output event arrives during
// or after shutdown; the streams are closed but kept until stop resets them.
void ScreenAudioRecorder::closeStreams()
{
    if (m_connection) {
        m_connection->setFailureHandler(nullptr);
        m_connection->setOutputEventHandler(nullptr);
    }
    if (m_systemStream)
        m_systemStream->close();
    if (m_micStream)
        m_micStream->close();
}

// Does nothing when no stream exists, so a second stop or one after a failed start returns at
// once.
QCoro::Task<> ScreenAudioRecorder::stop()
{
    if (!m_systemStream && !m_micStream)
        co_return;
    // Set first, so any output check still in flight returns after its next await instead of
    // opening a stream.
    m_stopping = true;
    // Read before closing, so the count logged below covers the recording itself.
    const int overflows = overflowCount();
    closeStreams();
    const TimePoint stoppedAt = std::chrono::steady_clock::now();

    // Everything queued before this point is handled and written first; the
    // recording then runs to the moment capture stopped, however long ago its
    // sources last delivered (the longer track is taken there; the merge
    // completes the other with silence), and the track files are completed,
    // off the main thread.
    m_processingQueue.async([this, stoppedAt] {
        // Both resamplers are emptied before the catch-up, so the audio they hold lands before the
        // padding silence and not after it.
        flushResampler(RecordingCaptureSource::microphone);
        flushResampler(RecordingCaptureSource::system);
        // Only the track that has written more is padded to the stop time, e.g. microphone 48000
        // frames and system 47000 pads the microphone.
        catchUpWithClock(stoppedAt, m_micFramesWritten >= m_systemFramesWritten ? RecordingCaptureSource::microphone
                                                                                : RecordingCaptureSource::system);
        // Read on the queue after the last placement, then published through the atomics for the
        // log below.
        m_micPpm = m_micTiming.clock.measuredPpm();
        m_systemPpm = m_systemTiming.clock.measuredPpm();
        // Destroying the writers completes the files; the barrier below waits for this.
        m_micWriter.reset();
        m_systemWriter.reset();
    });
    QFuture<void> closed = m_processingQueue.barrier();
    co_await closed;
    // The tracks are complete: what the live encode still lacks is the finish's.
    if (m_liveEncoder)
        LiveEncoder::handOver(std::move(m_liveEncoder));

    if (overflows > 0)
        AppLogger::warn(AppLogger::Category::Recording,
                        QStringLiteral("The sound server dropped captured audio %1 times during the recording.").arg(overflows));
    // Less than this at the end alone is only the audio still on its way when
    // capture stopped.
    const qint64 worthReporting = std::llround(0.1 * m_targetSampleRate);
    const qint64 holes = m_holeFrames.load();
    const qint64 micSilence = m_micSilenceFrames.load();
    const qint64 systemSilence = m_systemSilenceFrames.load();
    const auto seconds = [this](qint64 frames) {
        return QString::asprintf("%.3fs", double(frames) / m_targetSampleRate);
    };
    const auto ppm = [](double value) { return QString::asprintf("%+.0fppm", value); };
    const QString timeKept =
        QStringLiteral("Silence written to keep the recording's time: microphone=%1 system=%2. "
                       "Clock ratio of the tracks to the recording's: microphone=%3 system=%4")
            .arg(seconds(micSilence), seconds(systemSilence), ppm(m_micPpm.load()), ppm(m_systemPpm.load()));
    if (holes > 0 || micSilence >= worthReporting || systemSilence >= worthReporting)
        AppLogger::warn(AppLogger::Category::Recording,
                        QStringLiteral("The sound server reported gaps of %1 in the captured audio; written as silence. ")
                            .arg(seconds(holes))
                            + timeKept);
    else
        AppLogger::info(AppLogger::Category::Recording, timeKept);

    // Levels drop to zero and the gains return to the configured values, and the forced post shows
    // that at once regardless of the throttle.
    m_mic.level = 0.0f;
    m_system.level = 0.0f;
    {
        std::lock_guard lock(m_gainLock);
        m_mic.effectiveGain = m_micGain;
        m_system.effectiveGain = m_systemGain;
    }
    emitLevels(true);

    // Dropping the streams and connection lets a later start run, and makes another stop return
    // immediately.
    m_systemStream.reset();
    m_micStream.reset();
    m_connection.reset();
    {
        std::lock_guard lock(m_stopErrorLock);
        m_stopCallbackError.reset();
    }
    {
        std::lock_guard lock(m_interruptionLock);
        m_hasReportedInterruption = false;
    }
}

// Logs only when the count rose since the last log, so a stream of overflows logs once per
// processed block at most.
void ScreenAudioRecorder::noteOverflows()
{
    const int overflows = overflowCount();
    if (overflows > m_overflowsLogged) {
        m_overflowsLogged = overflows;
        AppLogger::warn(AppLogger::Category::Recording,
                        QStringLiteral("The sound server dropped captured audio (overflows=%1).").arg(overflows));
    }
}

// For buffers without a capture time: they go straight onto the track with no placement on the
// clock.
void ScreenAudioRecorder::handleBuffer(const CapturedAudioBuffer& buffer, RecordingCaptureSource source)
{
    std::optional<MonoSamples> mono = extractMonoSamples(buffer);
    if (!mono || mono->samples.empty())
        return;
    processMono(std::move(mono->samples), mono->sampleRate, source, std::nullopt);
}

// Runs on the processing queue for each delivery; multichannel blocks are mixed to mono by
// extractMonoSamples before processMono.
void ScreenAudioRecorder::handleDeliveredSamples(std::vector<float>&& interleaved, int sampleRate, int channels,
                                                 RecordingCaptureSource source, std::optional<TimePoint> capturedAt)
{
    // Empty blocks and non-positive rates are dropped here before any conversion.
    if (channels == 1) {
        // Already mono float: the copy taken from the server is the mono block.
        if (!interleaved.empty() && sampleRate > 0)
            processMono(std::move(interleaved), sampleRate, source, capturedAt);
        return;
    }
    // The buffer only points into interleaved, which outlives the extractMonoSamples call.
    CapturedAudioBuffer buffer;
    // A non-positive channel count gives zero frames instead of dividing by it.
    buffer.frameCount = channels > 0 ? qint64(interleaved.size()) / channels : 0;
    buffer.sampleRate = sampleRate;
    buffer.channelCount = channels;
    buffer.sampleFormat = CapturedSampleFormat::float32;
    buffer.interleaved = true;
    buffer.planes = {interleaved.data()};
    std::optional<MonoSamples> mono = extractMonoSamples(buffer);
    if (mono && !mono->samples.empty())
        processMono(std::move(mono->samples), mono->sampleRate, source, capturedAt);
}

// Turns one mono block into track samples: rate conversion, placement on the recording clock when
// a capture time is known, gain, drift resampling and write, then levels, auto-level and activity
// posts.
void ScreenAudioRecorder::processMono(std::vector<float>&& mono, double sampleRate, RecordingCaptureSource source,
                                      std::optional<TimePoint> capturedAt)
{
    // Converted only when the rate differs from the target by more than 0.1 Hz; otherwise the
    // block is moved through untouched.
    std::vector<float> samples = std::fabs(sampleRate - m_targetSampleRate) > 0.1
        ? SampleRateConverter::resample(mono, sampleRate, m_targetSampleRate)
        : std::move(mono);
    if (samples.empty())
        return;

    // One snapshot under the lock, so a gain change from another thread applies to whole blocks.
    float micGain, systemGain, micAutoFactor, systemAutoFactor;
    bool autoLevelEnabled;
    {
        std::lock_guard lock(m_gainLock);
        micGain = m_micGain;
        systemGain = m_systemGain;
        autoLevelEnabled = m_autoLevelEnabled;
        micAutoFactor = m_micAutoFactor;
        systemAutoFactor = m_systemAutoFactor;
    }

    const bool isMic = source == RecordingCaptureSource::microphone;
    SourceState& state = isMic ? m_mic : m_system;
    const float baseGain = isMic ? micGain : systemGain;
    const float autoFactor = isMic ? micAutoFactor : systemAutoFactor;
    MonoFileWriter* writer = isMic ? m_micWriter.get() : m_systemWriter.get();

    TrackTiming& timing = timingOf(source);
    if (capturedAt) {
        // Fed directly, without a start: the first delivery starts the clock.
        if (!m_clockOrigin)
            m_clockOrigin = *capturedAt;
        // Only the system track switches; its clock restarts so the new output's delay is measured
        // afresh.
        const bool switched = !isMic && m_systemSwitchPending;
        if (switched)
            timing.clock.restart();
        const double at = std::chrono::duration<double>(*capturedAt - *m_clockOrigin).count();
        // Where the next audio will land: frames written plus those still held in the resampler.
        const qint64 placed = framesWritten(source) + timing.resampler.pendingFrames();
        TrackClock::Step step = timing.clock.place(at, qint64(samples.size()), placed);
        // Never where the track was promised silent: only audio captured more
        // than the margin before it arrives could go there, and it goes just
        // after the promise instead.
        const qint64 silentUntil = isMic ? m_micSilentUntil : m_systemSilentUntil;
        // Audio landing before the promised silence plus the guard is moved after it, e.g. promise
        // 96000, placed 90000 and no silence gives silence of 6000 plus the guard, with no frames
        // dropped.
        if (silentUntil > 0 && placed + step.silenceBefore < silentUntil + kSettleGuardFrames) {
            AppLogger::warn(AppLogger::Category::Recording,
                            QStringLiteral("%1 audio arrived too late for its place, %2 into the stretch already "
                                           "taken as silence; placed after that stretch.")
                                .arg(isMic ? QStringLiteral("Microphone") : QStringLiteral("System"),
                                     QString::asprintf("%.3fs", double(silentUntil + kSettleGuardFrames - placed
                                                                       - step.silenceBefore)
                                                                    / m_targetSampleRate)));
            step.silenceBefore = silentUntil + kSettleGuardFrames - placed;
            step.dropFromStart = 0;
        }
        // Read before writing, so the switch's silence below is what this write added.
        const qint64 before = m_systemSilenceFrames.load();
        if (step.silenceBefore > 0 && !writeSilence(step.silenceBefore, source))
            return;
        // The silence before a track's first audio is kept apart as its leading silence.
        if (step.first)
            (isMic ? m_micLeadingSilenceFrames : m_systemLeadingSilenceFrames).store(step.silenceBefore);
        // The first audio of a newly followed output: the stretch just filled
        // was the switch.
        if (switched) {
            m_systemSwitchPending = false;
            m_switchSilenceFrames.fetch_add(m_systemSilenceFrames.load() - before);
        }
        if (step.dropFromStart > 0) {
            samples.erase(samples.begin(), samples.begin() + ptrdiff_t(step.dropFromStart));
            if (samples.empty())
                return;
        }
        // The ratio from the clock applies to this block; from the first timed block on, the track
        // goes through the resampler.
        timing.resampler.setRatio(step.ratio);
        timing.resampling = true;
        (isMic ? m_micQuietFlushed : m_systemQuietFlushed) = false;
        // While this track delivers, the other is promised silent up to now minus the margin if it
        // has fallen behind.
        settleQuietTrack(isMic ? RecordingCaptureSource::system : RecordingCaptureSource::microphone, at);
    }

    const float gain = effectiveGain(baseGain, autoFactor, autoLevelEnabled);
    state.effectiveGain = gain;
    float inputLevel = 0.0f;
    // Gain is applied in place; the level before gain comes back through inputLevel and the one
    // after as the result.
    const float outputLevel = applyGainMeasuringLevels(samples, gain, inputLevel);

    if (writer) {
        m_resampled.clear();
        // When process returns false the gained samples themselves are written, not m_resampled.
        const bool resampled = timing.resampling && timing.resampler.process(samples, m_resampled);
        // A failed write has already been reported; the rest of the block's work is skipped.
        if (!appendToTrack(writer, resampled ? std::span<const float>(m_resampled) : std::span<const float>(samples),
                           source))
            return;
    }

    state.level = smoothedLevel(state.level, outputLevel);

    if (autoLevelEnabled) {
        const float next = updatedAutoFactor(autoFactor, inputLevel, outputLevel, baseGain);
        std::lock_guard lock(m_gainLock);
        (isMic ? m_micAutoFactor : m_systemAutoFactor) = next;
    }

    // Activity is posted at most every kActivityEmitInterval seconds per source, with the source's
    // last post time kept in its state.
    const double now = nowSeconds();
    if (!state.lastActivityTime || now - *state.lastActivityTime >= kActivityEmitInterval) {
        state.lastActivityTime = now;
        if (m_activityUpdateHandler) {
            RecordingActivityHandler handler = m_activityUpdateHandler;
            postToMain([handler, source] { handler(source); });
        }
    }

    noteOverflows();
    emitLevels(false);
}

// Appends to one track and counts the frames; on a writer error it reports the interruption once
// and returns false so callers stop writing this block.
bool ScreenAudioRecorder::appendToTrack(MonoFileWriter* writer, std::span<const float> samples,
                                        RecordingCaptureSource source)
{
    const bool isMic = source == RecordingCaptureSource::microphone;
    try {
        writer->append(samples);
    } catch (const AppError& error) {
        AppLogger::error(AppLogger::Category::Recording,
                         QStringLiteral("Audio capture writer failed. outputType=%1 ")
                                 .arg(isMic ? kMicrophoneOutputType : kSystemAudioOutputType)
                             + errorFields(error));
        reportInterruptionIfNeeded(QStringLiteral("Audio capture stopped unexpectedly while saving the recording."),
                                   error);
        return false;
    }
    // Counted only after a successful append, so framesWritten matches the file.
    framesWritten(source) += qint64(samples.size());
    if (m_progress)
        m_progress->setWritten(source, framesWritten(source));
    return true;
}

// Promises that a silent track holds nothing before now minus the margin, so the live encoder can
// read that far; it never moves the promise back or before what is already written.
void ScreenAudioRecorder::settleQuietTrack(RecordingCaptureSource source, double now)
{
    if (!m_progress)
        return;
    const bool isMic = source == RecordingCaptureSource::microphone;
    qint64& silentUntil = isMic ? m_micSilentUntil : m_systemSilentUntil;
    // The horizon in frames, e.g. 10 s at 48000 Hz minus the margin in frames.
    const qint64 horizon = std::llround((now - kSettleMarginSeconds) * m_targetSampleRate);
    TrackTiming& timing = timingOf(source);
    if (horizon <= silentUntil || horizon <= framesWritten(source) + timing.resampler.pendingFrames())
        return;
    // The audio the resampler still holds belongs before the promise: out to
    // the file with it, as the silence before the next audio would push it.
    bool& flushed = isMic ? m_micQuietFlushed : m_systemQuietFlushed;
    if (timing.resampling && !flushed && timing.resampler.pendingFrames() > 0) {
        // Pushes the resampler's held audio out with silence behind it, 64 frames beyond what it
        // holds, once per quiet stretch.
        if (!writeSilence(timing.resampler.pendingFrames() + 64, source))
            return;
        flushed = true;
        // Still short of the horizon after the flush: no promise yet.
        if (horizon <= framesWritten(source) + timing.resampler.pendingFrames())
            return;
    }
    silentUntil = horizon;
    m_progress->setSilentUntil(source, horizon);
}

qint64& ScreenAudioRecorder::framesWritten(RecordingCaptureSource source)
{
    return source == RecordingCaptureSource::microphone ? m_micFramesWritten : m_systemFramesWritten;
}

ScreenAudioRecorder::TrackTiming& ScreenAudioRecorder::timingOf(RecordingCaptureSource source)
{
    return source == RecordingCaptureSource::microphone ? m_micTiming : m_systemTiming;
}

// Pads a track with silence up to a moment on the recording clock; before any clock origin, and
// when the track is not behind, it writes nothing.
bool ScreenAudioRecorder::catchUpWithClock(TimePoint at, RecordingCaptureSource source)
{
    if (!m_clockOrigin)
        return true;
    const double elapsed = std::chrono::duration<double>(at - *m_clockOrigin).count();
    // For instance 2.5 s at 48000 Hz is 120000 frames; with 119000 written, 1000 frames of silence
    // follow.
    const qint64 behind = std::llround(elapsed * m_targetSampleRate) - framesWritten(source);
    if (behind <= 0)
        return true;
    return writeSilence(behind, source);
}

// Empties the track's resampler at the end of the stream and takes the track off it; no-op when it
// never resampled or the writer is gone.
void ScreenAudioRecorder::flushResampler(RecordingCaptureSource source)
{
    TrackTiming& timing = timingOf(source);
    MonoFileWriter* writer =
        source == RecordingCaptureSource::microphone ? m_micWriter.get() : m_systemWriter.get();
    if (!timing.resampling || !writer)
        return;
    m_resampled.clear();
    timing.resampler.flush(m_resampled);
    // The stream is over for the resampler: silence after this goes straight in.
    timing.resampling = false;
    if (!m_resampled.empty())
        appendToTrack(writer, m_resampled, source);
}

// Writes frames of silence, returning false on a write failure and true when the writer is gone.
bool ScreenAudioRecorder::writeSilence(qint64 frames, RecordingCaptureSource source)
{
    MonoFileWriter* writer =
        source == RecordingCaptureSource::microphone ? m_micWriter.get() : m_systemWriter.get();
    if (!writer)
        return true;
    // Through the resampler, at an even ratio, when the track goes through it:
    // the audio it still holds comes out before the silence, not after.
    TrackTiming& timing = timingOf(source);
    // At a ratio of 1 the silence keeps its length while the held audio comes out ahead of it.
    if (timing.resampling)
        timing.resampler.setRatio(1.0);
    // One buffer of at most one second is reused: 120000 frames at 48000 Hz go out as 48000, 48000
    // and 24000.
    const std::vector<float> silence(size_t(std::min<qint64>(frames, qint64(m_targetSampleRate))), 0.0f);
    std::atomic<qint64>& counted =
        source == RecordingCaptureSource::microphone ? m_micSilenceFrames : m_systemSilenceFrames;
    for (qint64 left = frames; left > 0;) {
        const qint64 n = std::min<qint64>(left, qint64(silence.size()));
        const std::span<const float> block(silence.data(), size_t(n));
        m_resampled.clear();
        const bool resampled = timing.resampling && timing.resampler.process(block, m_resampled);
        if (!appendToTrack(writer, resampled ? std::span<const float>(m_resampled) : block, source))
            return false;
        // Counts the silence frames asked for, not the frames the resampler returned.
        counted.fetch_add(n);
        left -= n;
    }
    return true;
}

// Writes a gap as silence and tells the track's clock about it; only gaps the server reported, and
// that were written, count towards the logged holes.
void ScreenAudioRecorder::handleStreamHole(qint64 frames, RecordingCaptureSource source, bool reported)
{
    if (frames <= 0)
        return;
    timingOf(source).clock.noteHole(frames);
    if (writeSilence(frames, source) && reported)
        m_holeFrames.fetch_add(frames);
}

// Posts both levels and effective gains to the main thread, at most every kLevelEmitInterval
// seconds unless forced.
void ScreenAudioRecorder::emitLevels(bool force)
{
    if (!m_levelUpdateHandler)
        return;
    const double now = nowSeconds();
    if (!force && m_lastLevelEmitTime && now - *m_lastLevelEmitTime < kLevelEmitInterval)
        return;
    m_lastLevelEmitTime = now;
    RecordingLevelHandler handler = m_levelUpdateHandler;
    const float micLevel = m_mic.level, systemLevel = m_system.level;
    const float micGain = m_mic.effectiveGain, systemGain = m_system.effectiveGain;
    postToMain([handler, micLevel, systemLevel, micGain, systemGain] { handler(micLevel, systemLevel, micGain, systemGain); });
}

// Reports at most once until start or stop clears the flag; the flag is claimed under the lock, so
// two threads cannot both report.
void ScreenAudioRecorder::reportInterruptionIfNeeded(const QString& message, const std::optional<AppError>& error)
{
    {
        std::lock_guard lock(m_interruptionLock);
        if (m_hasReportedInterruption)
            return;
        m_hasReportedInterruption = true;
    }
    if (error)
        AppLogger::error(AppLogger::Category::Recording,
                         QStringLiteral("Reporting capture interruption. ") + errorFields(*error));
    else
        AppLogger::error(AppLogger::Category::Recording,
                         QStringLiteral("Reporting capture interruption without a native error payload."));
    if (m_interruptionHandler) {
        RecordingInterruptionHandler handler = m_interruptionHandler;
        postToMain([handler, message] { handler(message); });
    }
}

// Keeps the error for the stop, logs it, and reports an interruption unless
// isBenignScreenCaptureStopError matches its domain and code.
void ScreenAudioRecorder::handleStreamStopped(const AppError& error)
{
    {
        std::lock_guard lock(m_stopErrorLock);
        m_stopCallbackError = error;
    }
    AppLogger::error(AppLogger::Category::Recording,
                     QStringLiteral("ScreenCaptureKit stream stopped with error. ") + errorFields(error));
    if (!isBenignScreenCaptureStopError(error.domain(), error.code()))
        reportInterruptionIfNeeded(QStringLiteral("Audio capture stopped unexpectedly."), error);
}

} // namespace kestrova
