/*
 * Holds at most one active recording and drives it from start to a finalised result.
 * startRecording makes the session paths, builds the engine through the injected factory, and
 * stores both only after the engine's start succeeds. stopRecording detaches them before awaiting
 * the engine's stop and puts them back if that stop fails. Otherwise it hands the session to the
 * finalizer on the global thread pool and awaits the future. Member state changes only on the
 * calling thread; the worker sees copies of what it needs.
 */
#include "recording/RecordingCoordinator.h"

#include "foundation/AppLogger.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QThreadPool>

namespace kestrova {

namespace {
// Runs `work` on the global thread pool; the future carries its value or exception.
template <typename T>
QFuture<T> runOnWorker(std::function<T()> work)
{
    // The promise is shared with the pool task, so it outlives this function until the task
    // finishes it.
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    // The promise is started before the task is queued, so the returned future reports as running
    // rather than as not yet started.
    promise->start();
    QThreadPool::globalInstance()->start(
        [promise, work = std::move(work)] {
            try {
                promise->addResult(work());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            // Either a result or an exception is set before finish, so an awaiting caller always
            // gets one or the other.
            promise->finish();
        },
        1);
    return future;
}
} // namespace

// Every Kind gets the same message; the Kind is carried as the error code.
CoordinatorError::CoordinatorError(Kind kind)
    : AppError(QStringLiteral("CoordinatorError"), int(kind), QStringLiteral("No active recording session"))
    , m_kind(kind)
{
}

RecordingCoordinator::RecordingCoordinator(RecorderFactory recorderFactory, RecordingFinalizerFunction finalizer,
                                           std::shared_ptr<Clock> clock)
    : m_recorderFactory(std::move(recorderFactory))
    , m_finalizer(std::move(finalizer))
    , m_clock(std::move(clock))
{
}

QCoro::Task<QString> RecordingCoordinator::startRecording(QString baseOutputDirectory,
                                                          std::optional<QString> selectedMicrophoneID, double micGain,
                                                          double systemGain, bool autoLevelEnabled,
                                                          RecordingLevelHandler onLevels,
                                                          RecordingActivityHandler onCaptureActivity,
                                                          RecordingInterruptionHandler onInterruption)
{
    // The session paths, and any folders they make, exist before the engine is built, because the
    // factory opens its track files inside them.
    const RecordingSessionPaths session = RecordingSessionPaths::make(baseOutputDirectory, m_clock);
    std::shared_ptr<RecordingCaptureControlling> recorder =
        m_recorderFactory(session, targetSampleRate, micGain, systemGain, autoLevelEnabled, std::move(onLevels),
                          std::move(onCaptureActivity), std::move(onInterruption));
    // A failed start drops the engine and the session; the folders stay.
    co_await recorder->start(std::move(selectedMicrophoneID));
    // The members are set only after start returns normally. A throw from the factory or from
    // start leaves the coordinator's state as it was before the call.
    m_recorder = std::move(recorder);
    m_session = session;
    co_return session.directory;
}

QCoro::Task<LocalRecordingResult> RecordingCoordinator::stopRecording(RecordingStopReason reason,
                                                                      bool keepSeparateSourceAudioFiles)
{
    // Both members are needed; either being empty means there is nothing to stop.
    if (!m_recorder || !m_session)
        throw CoordinatorError(CoordinatorError::Kind::notRecording);
    // Taken before the await: a second stop arriving while the engine stops
    // finds nothing to stop, so one session is never finalised twice.
    std::shared_ptr<RecordingCaptureControlling> recorder = std::move(m_recorder);
    const RecordingSessionPaths session = *m_session;
    m_recorder.reset();
    m_session.reset();
    // The uptime clock times the stop, so a wall-clock change cannot skew the logged duration.
    const qint64 stopStarted = m_clock->uptimeMs();
    std::optional<AppError> stopFailure;
    try {
        co_await recorder->stop();
    } catch (const AppError& e) {
        // Any engine failure is rewrapped as domain RecordingCoordinator, code -201, with the
        // engine's message appended, for example "Stop capture failed: " followed by that message.
        stopFailure = AppError(QStringLiteral("RecordingCoordinator"), -201, QStringLiteral("Stop capture failed: ") + e.message());
    } catch (const std::exception& e) {
        stopFailure = AppError(QStringLiteral("RecordingCoordinator"), -201,
                               QStringLiteral("Stop capture failed: ") + QString::fromLocal8Bit(e.what()));
    }
    if (stopFailure) {
        // The engine still runs: it stays the active recording, unless another
        // recording was started meanwhile.
        if (!m_recorder && !m_session) {
            m_recorder = std::move(recorder);
            m_session = session;
        }
        // The rethrow happens outside the catch blocks, once the session has been restored or left
        // to the newer recording.
        throw *stopFailure;
    }
    // For example, 1234 ms of stopping is logged as "1.234s".
    AppLogger::info(AppLogger::Category::Recording,
                    QStringLiteral("stopCapture completed in %1.")
                        .arg(QString::asprintf("%.3fs", double(m_clock->uptimeMs() - stopStarted) / 1000.0)));
    // This coroutine's reference to the engine is dropped before the long finalisation starts.
    recorder.reset();
    AppLogger::info(AppLogger::Category::Recording,
                    QStringLiteral("Capture stopped. Continuing post-recording finalize off the main actor."));

    // Named locals, not temporaries inside the co_await: GCC 12 can destroy such
    // temporaries twice.
    std::function<LocalRecordingResult()> work = [finalizer = m_finalizer, session, reason,
                                                  keepSeparateSourceAudioFiles] {
        return finalizer(session, reason, keepSeparateSourceAudioFiles);
    };
    // The finalizer runs on a worker thread, and its return value or exception is carried by the
    // future.
    QFuture<LocalRecordingResult> finalized = runOnWorker(std::move(work));
    // The finalizer's exception, stored in the future, comes out of this await to the caller.
    LocalRecordingResult result = co_await finalized;
    co_return result;
}

} // namespace kestrova
