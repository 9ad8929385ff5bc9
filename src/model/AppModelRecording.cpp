/*
 * Runs the recording lifecycle of the model. startRecording goes from idle through sign-in, the
 * consent notice, both permissions and the output folder, then starts the coordinator with
 * callbacks that hold the model weakly. Once it starts, it sets the recording state and starts a
 * maximum-duration loop and a capture watchdog. stopRecording finalizes through the coordinator
 * and enqueues the result, and interruptions from the engine or the watchdog end up in one stop.
 * The flags m_isStartingRecording, m_isRecording and m_isProcessing are shared by every entry
 * point, and each step checks a QPointer after an await because the model may be gone by then.
 */
#include "model/AppModel.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/UsageReporting.h"
#include "recording/PlatformErrors.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/SessionRecovery.h"

#include <QCoro/QCoroFuture>
#include <QCollator>
#include <QDir>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <exception>

namespace kestrova {

namespace {

// Start-failure handling compares errors against this domain; with it, codes -3801, -3803, -3818
// and -3820 pick the permission alert or a specific message.
const QString kScreenCaptureErrorDomain = QStringLiteral("SCStreamErrorDomain");

std::chrono::milliseconds toMilliseconds(double seconds)
{
    return std::chrono::milliseconds(std::max<qint64>(0, std::llround(seconds * 1000)));
}

// Shortest text that reads back as the same double, with at least one digit
// after the point (60 is "60.0").
QString durationText(double seconds)
{
    // Shortest round-trip form: 60.0 prints as "60" and gets ".0" appended; "12.5" and exponent
    // forms such as "1e+20" stay as printed, and inf or nan get no suffix.
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && std::isfinite(seconds))
        text += QStringLiteral(".0");
    return text;
}

// An AppError passes through with its domain and code intact; any other exception becomes domain
// "Kestrova" with code -1 and its what() text as the message.
AppError asAppError(const std::exception& error)
{
    if (const auto* appError = dynamic_cast<const AppError*>(&error))
        return *appError;
    return AppError(QStringLiteral("Kestrova"), -1, QString::fromLocal8Bit(error.what()));
}

} // namespace

// Reads m_isRecording, so a second toggle while recording stops with the manual reason; during
// starting or processing, startRecording's own guard makes the call a no-op.
QCoro::Task<> AppModel::toggleRecording()
{
    if (m_isRecording)
        co_await stopRecording(RecordingStopReason::manual);
    else
        co_await startRecording();
}

QCoro::Task<> AppModel::startRecording()
{
    // Only from idle.
    if (m_isRecording || m_isProcessing || m_isStartingRecording)
        co_return;
    // Every step after an await checks this pointer; if the model was destroyed while suspended,
    // the flow ends without touching members.
    QPointer<AppModel> self(this);

    // Set before the first await so that a second call made meanwhile returns at the guard. Every
    // exit below clears it, including handleRecordingStartFailure through its finish step.
    setIsStartingRecording(true);
    // Sampled before the awaits; it alone decides whether the account is synced once capture has
    // started.
    const bool networkWasAvailable = isNetworkAvailable();
    // Done before the selected ID is read further down, so a vanished device has already fallen
    // back to "default".
    refreshMicrophones();

    // Sign-in.
    if (authState() == AuthState::signedOut || authState() == AuthState::authPending
        || authState() == AuthState::reauthRequired) {
        // A reauthRequired state gets the expired-session wording; signedOut and authPending both
        // get the plain sign-in prompt.
        setStatusLine(authState() == AuthState::reauthRequired ? QStringLiteral("Session expired. Sign in again.")
                                                               : QStringLiteral("Sign in to start recording."));
        setIsStartingRecording(false);
        co_return;
    }

    setActionOverlayPrompt(std::nullopt);

    // Consent notice.
    const bool consented = co_await ensureRecordingConsentNoticeAcceptedIfNeeded();
    if (!self)
        co_return;
    if (!consented) {
        setIsStartingRecording(false);
        co_return;
    }

    // Settings are saved after consent and before the permission checks and capture start.
    persistSettings();
    setStatusLine(QStringLiteral("Checking permissions\u2026"));
    AppLogger::info(AppLogger::Category::Recording,
        QStringLiteral("Starting recording flow. outputDirectory=") + m_outputDirectoryPath);

    // Microphone permission.
    const bool microphoneAllowed = m_deps.ensureMicrophonePermission ? co_await m_deps.ensureMicrophonePermission() : true;
    if (!self)
        co_return;
    // A missing permission hook counts as granted, so the check passes with no dependency
    // installed.
    if (!microphoneAllowed) {
        setStatusLine(QStringLiteral("Microphone permission denied"));
        AppLogger::warn(AppLogger::Category::Recording,
            QStringLiteral("Recording start blocked: microphone permission denied."));
        setIsStartingRecording(false);
        co_return;
    }

    // Screen-recording (system audio) permission; the capture start finds out for sure.
    const bool screenAllowed =
        m_deps.ensureScreenRecordingPermission ? co_await m_deps.ensureScreenRecordingPermission() : true;
    if (!self)
        co_return;
    // Not fatal: only the status line and a warning. If capture then fails with code -3801 in the
    // screen-capture domain, the permission alert path in handleRecordingStartFailure runs.
    if (!screenAllowed) {
        setStatusLine(QStringLiteral("System audio access not confirmed by the sound server, trying capture\u2026"));
        AppLogger::warn(AppLogger::Category::Recording,
            QStringLiteral("Screen recording permission not preflighted; proceeding to capture attempt."));
    }

    // Output folder.
    try {
        // Throws AppError on failure; routing it to handleRecordingStartFailure zeroes levels and
        // clears the starting flag.
        RecordingSessionPaths::makePrivateDirectories(m_outputDirectoryPath);
    } catch (const AppError& error) {
        handleRecordingStartFailure(error);
        co_return;
    }

    // The "default" ID becomes an empty optional, so the coordinator is given no explicit device.
    std::optional<QString> microphone;
    if (m_selectedMicrophoneID != QLatin1String("default"))
        microphone = m_selectedMicrophoneID;

    // The capture callbacks hold the model weakly: a late one after it is gone does nothing.
    RecordingLevelHandler onLevels = [self](float mic, float system, float micGain, float systemGain) {
        if (!self)
            return;
        // Levels are clamped to 0–1 and gains to no less than 0 before they reach the model; an
        // input level of 1.4 shows as 1.
        self->setLevels(std::clamp<double>(mic, 0, 1), std::clamp<double>(system, 0, 1), std::max<double>(micGain, 0),
            std::max<double>(systemGain, 0));
    };
    // Activity is stamped with the injected clock so that the watchdog's comparison uses the same
    // time source.
    RecordingActivityHandler onActivity = [self](RecordingCaptureSource source) {
        if (self)
            self->recordCaptureActivity(source, self->m_deps.clock->now());
    };
    // Engine interruptions go through the same deduplicating handler the watchdog uses.
    RecordingInterruptionHandler onInterruption = [self](const QString& message) {
        if (self)
            self->handleRecordingCaptureInterruption(message);
    };

    QString sessionDirectory;
    try {
        // Returns the session directory. Any thrown exception, AppError or not, is converted and
        // handled as a start failure.
        sessionDirectory = co_await m_deps.recordingCoordinator->startRecording(m_outputDirectoryPath, microphone,
            m_micGain, m_systemGain, m_autoLevelEnabled, onLevels, onActivity, onInterruption);
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        const AppError appError = asAppError(error);
        // The screen-recording alert may be shown; the rest follows in handleRecordingStartFailure.
        self->handleRecordingStartFailure(appError);
        co_return;
    }
    if (!self)
        co_return;

    // One timestamp is used for both the start time and both activity stamps, so the watchdog's
    // timeout counts from the moment recording began.
    const QDateTime now = m_deps.clock->now();
    setLatestSessionDirectory(sessionDirectory);
    setRecordingStartedAt(now);
    setIsRecording(true);
    // Cleared here so the first interruption of this new recording is not ignored.
    m_isHandlingCaptureInterruption = false;
    setStatusLine(QStringLiteral("Recording\u2026"));
    m_lastMicrophoneCaptureActivityAt = now;
    m_lastSystemCaptureActivityAt = now;
    updateRecordingSleepPrevention();

    AppLogger::info(AppLogger::Category::Recording, QStringLiteral("Recording started. sessionDirectory=") + sessionDirectory);
    UsageReporting::record(QStringLiteral("recording_started"), {{QStringLiteral("auto_level_enabled"), m_autoLevelEnabled}});

    if (networkWasAvailable)
        syncAccount(false);

    // Ordering matters: both loops start only after the recording state is set. The duration loop
    // stops when the start time is invalid, and the watchdog stops when not recording. The
    // starting flag is cleared last.
    updateAudioMonitoring();
    startMaximumDurationTimer();
    startCaptureWatchdog();
    setIsStartingRecording(false);
}

// Zeroes the meters and cancels the timer and watchdog. finish sets the failure message unless the
// alert handled the error, always logs it and clears the starting flag.
void AppModel::handleRecordingStartFailure(const AppError& error)
{
    setLevels(0, 0, m_micGain, m_systemGain);
    resetRecordingRuntimeState();
    QPointer<AppModel> self(this);
    auto finish = [self, error](bool handled) {
        if (!self)
            return;
        if (!handled)
            self->setStatusLine(self->recordingStartFailureMessage(error));
        AppLogger::error(AppLogger::Category::Recording,
            QStringLiteral("Recording start failed: domain=%1 code=%2 message=%3")
                .arg(error.domain())
                .arg(error.code())
                .arg(error.message()));
        self->setIsStartingRecording(false);
    };
    // For this domain and code, an immediately invoked coroutine takes copies of the pointer,
    // error and finish step, awaits the alert and then calls finish; otherwise finish runs
    // synchronously.
    if (error.domain() == kScreenCaptureErrorDomain && error.code() == -3801) {
        [](QPointer<AppModel> model, AppError err, std::function<void(bool)> done) -> QCoro::Task<> {
            const bool handled = co_await model->handleScreenRecordingPermissionDeniedIfNeeded(err);
            done(handled);
        }(self, error, finish);
        return;
    }
    finish(false);
}

// Returns false for any other error. For this one it returns true whether or not the alert was
// shown: with no presenter the action stays cancel and the status resets to "Ready".
QCoro::Task<bool> AppModel::handleScreenRecordingPermissionDeniedIfNeeded(const AppError& error)
{
    if (error.domain() != kScreenCaptureErrorDomain || error.code() != -3801)
        co_return false;
    QPointer<AppModel> self(this);
    const QString name = m_configuration.appDisplayName;
    auto presenter = m_deps.screenRecordingPermissionAlertPresenter;
    ScreenRecordingPermissionAlertAction action = ScreenRecordingPermissionAlertAction::cancel;
    if (presenter)
        action = co_await presenter->presentScreenRecordingAccessRequired(name);
    // Returning true when the model is gone makes the caller's finish step skip the generic
    // message, and that step also checks self.
    if (!self)
        co_return true;
    // Only the openSettings choice opens the settings page, and only when a workspace opener is
    // installed; cancel just resets the status.
    if (action == ScreenRecordingPermissionAlertAction::openSettings) {
        AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Opening Screen Recording settings for %1.").arg(name));
        if (m_deps.workspaceOpener)
            m_deps.workspaceOpener->open(
                QUrl(QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture")));
    }
    setStatusLine(QStringLiteral("Ready"));
    co_return true;
}

QString AppModel::recordingStartFailureMessage(const AppError& error) const
{
    const QString& name = m_configuration.appDisplayName;
    // Codes -3818 and -3820 share the sound-server advice, -3803 gets the reinstall message, and
    // everything else shows the error's own message after a generic prefix.
    if (error.domain() == kScreenCaptureErrorDomain && (error.code() == -3818 || error.code() == -3820))
        return QStringLiteral("Audio capture could not start. Check that the sound server is running and the chosen "
                              "microphone is connected, then fully quit and reopen ")
            + name + QStringLiteral(".");
    if (error.domain() == kScreenCaptureErrorDomain && error.code() == -3803)
        return QStringLiteral("This build of ") + name
            + QStringLiteral(" cannot capture system audio. Reinstall it from its package.");
    return QStringLiteral("Cannot start recording: ") + error.message();
}

QCoro::Task<bool> AppModel::ensureRecordingConsentNoticeAcceptedIfNeeded()
{
    // Once accepted, the persisted flag skips the notice on every later start.
    if (m_hasAcceptedRecordingConsentNotice)
        co_return true;
    QPointer<AppModel> self(this);
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Dismissing menu bar panel before presenting the recording consent notice."));
    if (m_deps.menuBarWindowDismisser)
        m_deps.menuBarWindowDismisser->dismiss();
    // The menu bar panel is dismissed first, then a pause of consentNoticePause seconds follows
    // before the alert. A fresh handle means nothing cancels this pause.
    co_await cancellableSleep(toMilliseconds(consentNoticePause), TaskHandle());
    if (!self)
        co_return false;

    auto presenter = m_deps.recordingConsentNoticeAlertPresenter;
    RecordingConsentNoticeAlertAction action = RecordingConsentNoticeAlertAction::cancel;
    // With no presenter installed, the action stays cancel and the start is refused.
    if (presenter)
        action = co_await presenter->presentRecordingConsentNotice(m_configuration.appDisplayName);
    if (!self)
        co_return false;
    // Only this action counts as agreement; it is persisted so the notice is not shown again.
    if (action == RecordingConsentNoticeAlertAction::agreeAndStartRecording) {
        m_hasAcceptedRecordingConsentNotice = true;
        persistSettings();
        AppLogger::info(AppLogger::Category::Recording,
            QStringLiteral("Recording consent notice accepted for future recordings on this computer."));
        co_return true;
    }
    setStatusLine(QStringLiteral("Ready"));
    AppLogger::info(AppLogger::Category::Recording,
        QStringLiteral("Recording start canceled: recording consent notice was dismissed."));
    co_return false;
}

QCoro::Task<> AppModel::stopRecording(RecordingStopReason reason)
{
    // Not recording means nothing to stop, so a repeated stop while one is already finalizing
    // returns here.
    if (!m_isRecording)
        co_return;
    QPointer<AppModel> self(this);

    // Kept so a stop that fails with the engine still running can restore the original start time.
    const QDateTime startedAt = m_recordingStartedAt;
    // Recording is turned off before processing is turned on, and both happen before the await. A
    // toggle during finalizing therefore reaches startRecording's guard and does nothing.
    setIsRecording(false);
    setRecordingStartedAt(QDateTime());
    setIsProcessing(true);
    // Runs after isRecording is false, so the sleep-prevention update inside it releases the wake
    // hold.
    resetRecordingRuntimeState();
    setStatusLine(QStringLiteral("Finalizing audio\u2026"));
    AppLogger::info(AppLogger::Category::Recording, QStringLiteral("Stopping recording and finalizing audio."));

    std::optional<LocalRecordingResult> result;
    std::optional<AppError> failure;
    try {
        // The coordinator either returns the finalized result or throws; the two optionals record
        // which of these happened.
        result = co_await m_deps.recordingCoordinator->stopRecording(reason, m_keepSeparateSourceAudioFiles);
    } catch (const std::exception& error) {
        failure = asAppError(error);
    }
    if (!self)
        co_return;

    if (result) {
        setLatestSessionDirectory(result->sessionDirectory);
        AppLogger::info(AppLogger::Category::Recording,
            QStringLiteral("Recording finalized. sessionDirectory=%1 duration=%2")
                .arg(result->sessionDirectory, durationText(result->durationSeconds)));
        UsageReporting::record(QStringLiteral("recording_stopped"),
                               {{QStringLiteral("stop_reason"), recordingStopReasonName(result->stopReason)},
                                {QStringLiteral("audio_duration_seconds"), qRound64(result->durationSeconds)}});
        setStatusLine(m_transcribeAfterRecording ? QStringLiteral("Audio saved. Preparing upload\u2026")
                                                 : QStringLiteral("Audio saved locally."));
        // Enqueued regardless of the transcribe setting; only the status wording differs.
        co_await enqueue(*result);
        if (!self)
            co_return;
    } else if (failure) {
        setStatusLine(QStringLiteral("Recording stopped with error: ") + failure->message());
        AppLogger::error(AppLogger::Category::Recording, QStringLiteral("Recording stop failed: ") + failure->message());
        if (failure->domain() == QLatin1String("RecordingCoordinator") && failure->code() == -201) {
            // The engine did not stop and is still capturing: showing "idle" would
            // hide a live microphone. Stay in the recording state so stop can be retried.
            const QDateTime now = m_deps.clock->now();
            // An invalid saved start falls back to now, so the duration loop has a valid time to
            // measure from.
            setRecordingStartedAt(startedAt.isValid() ? startedAt : now);
            setIsRecording(true);
            m_lastMicrophoneCaptureActivityAt = now;
            m_lastSystemCaptureActivityAt = now;
            updateRecordingSleepPrevention();
            startMaximumDurationTimer();
            startCaptureWatchdog();
        }
    }

    // Runs on every path, including the restored-recording one, so the meters drop to zero and
    // processing ends.
    setLevels(0, 0, m_micGain, m_systemGain);
    setIsProcessing(false);
    updateAudioMonitoring();
}

// Cancelling the handles makes both loops exit at their next wake; dropping the activity stamps
// makes the watchdog see nothing stale.
void AppModel::resetRecordingRuntimeState()
{
    if (m_countdownTask)
        m_countdownTask->cancel();
    m_countdownTask.reset();
    if (m_captureWatchdogTask)
        m_captureWatchdogTask->cancel();
    m_captureWatchdogTask.reset();
    m_lastMicrophoneCaptureActivityAt.reset();
    m_lastSystemCaptureActivityAt.reset();
    updateRecordingSleepPrevention();
}

// Sleep is held only while recording and with the setting on; this is called after every change to
// recording state.
void AppModel::updateRecordingSleepPrevention()
{
    if (m_deps.recordingSleepPreventer)
        m_deps.recordingSleepPreventer->setPreventingSleep(m_isRecording && m_preventSleepDuringRecording,
            QStringLiteral("Keep the computer awake while an active recording is running."));
}

// Any source other than system counts as microphone activity.
void AppModel::recordCaptureActivity(RecordingCaptureSource source, const QDateTime& now)
{
    if (source == RecordingCaptureSource::system)
        m_lastSystemCaptureActivityAt = now;
    else
        m_lastMicrophoneCaptureActivityAt = now;
}

// The previous loop is cancelled first so only one countdown runs; the same handle is stored and
// handed to the new loop.
void AppModel::startMaximumDurationTimer()
{
    if (m_countdownTask)
        m_countdownTask->cancel();
    TaskHandle handle;
    m_countdownTask = handle;
    runMaximumDurationTimer(handle);
}

QCoro::Task<> AppModel::runMaximumDurationTimer(TaskHandle handle)
{
    QPointer<AppModel> self(this);
    // Each pass compares elapsed time to maximumRecordingDuration. With a maximum of 7200 s and a
    // start 7199.5 s ago, 0.5 s remain and it sleeps again. At 0 or less it stops with the
    // maximum-duration reason.
    while (self && !handle.isCancelled()) {
        const QDateTime startedAt = self->m_recordingStartedAt;
        // The start time is cleared on stop, so an invalid one means the recording has already
        // ended.
        if (!startedAt.isValid())
            co_return;
        const double elapsed = startedAt.msecsTo(self->m_deps.clock->now()) / 1000.0;
        if (self->maximumRecordingDuration - elapsed <= 0) {
            self->setStatusLine(QStringLiteral("Maximum recording length reached. Stopping recording\u2026"));
            co_await self->stopRecording(RecordingStopReason::maximumDurationReached);
            co_return;
        }
        // A false result from the sleep ends the loop, and resetRecordingRuntimeState cancels this
        // handle.
        if (!co_await cancellableSleep(toMilliseconds(self->maximumDurationPollInterval), handle))
            co_return;
    }
}

// As with the countdown, the old watchdog is cancelled and the new handle is kept for later
// cancellation.
void AppModel::startCaptureWatchdog()
{
    if (m_captureWatchdogTask)
        m_captureWatchdogTask->cancel();
    TaskHandle handle;
    m_captureWatchdogTask = handle;
    runCaptureWatchdog(handle);
}

// After each poll it checks whether either source's last activity is at least the timeout old.
// With a 10 s timeout and the last microphone activity exactly 10 000 ms ago, it reports an
// interruption. The microphone is checked first, and the loop exits after one report.
QCoro::Task<> AppModel::runCaptureWatchdog(TaskHandle handle)
{
    QPointer<AppModel> self(this);
    while (true) {
        if (!self || handle.isCancelled())
            co_return;
        co_await cancellableSleep(toMilliseconds(self ? self->captureWatchdogPollInterval : 1), handle);
        if (handle.isCancelled() || !self || !self->m_isRecording)
            co_return;
        const QDateTime now = self->m_deps.clock->now();
        // The timeout in seconds is rounded to whole milliseconds, so 2.5 s becomes 2500 ms.
        const qint64 timeoutMs = std::llround(self->captureWatchdogTimeout * 1000);
        if (self->m_lastMicrophoneCaptureActivityAt
            && self->m_lastMicrophoneCaptureActivityAt->msecsTo(now) >= timeoutMs) {
            self->handleRecordingCaptureInterruption(
                QStringLiteral("Recording was interrupted because microphone audio stopped."));
            co_return;
        }
        // A missing stamp, as after a reset, is never treated as stale.
        if (self->m_lastSystemCaptureActivityAt && self->m_lastSystemCaptureActivityAt->msecsTo(now) >= timeoutMs) {
            self->handleRecordingCaptureInterruption(
                QStringLiteral("Recording was interrupted because system audio stopped."));
            co_return;
        }
    }
}

void AppModel::handleRecordingCaptureInterruption(const QString& message)
{
    // The flag lets only one interruption stop the recording when the engine and the watchdog both
    // report; stopAfterInterruption clears it after the stop completes.
    if (!m_isRecording || m_isHandlingCaptureInterruption)
        return;
    m_isHandlingCaptureInterruption = true;
    setStatusLine(QStringLiteral(
        "Recording was interrupted by the sound server or an audio capture error. Finalizing the partial recording\u2026"));
    AppLogger::error(AppLogger::Category::Recording, QStringLiteral("Recording capture interrupted: ") + message);
    // Started without awaiting, so this handler returns to the engine callback or the watchdog
    // immediately.
    stopAfterInterruption();
}

QCoro::Task<> AppModel::stopAfterInterruption()
{
    QPointer<AppModel> self(this);
    // A new turn of the event loop, so the caller (an engine callback or the watchdog) returns first.
    co_await cancellableSleep(std::chrono::milliseconds(0), TaskHandle());
    if (!self)
        co_return;
    // The stop is tagged as interrupted, so the finalized result carries that reason into usage
    // reporting and the upload queue.
    co_await self->stopRecording(RecordingStopReason::captureInterrupted);
    if (self)
        self->m_isHandlingCaptureInterruption = false;
}

void AppModel::stopActiveRecordingAfterAuthorizationLossIfNeeded(AppLogger::Category category)
{
    // Does nothing when no recording is running, so an authorization loss while idle only affects
    // sign-in state.
    if (!m_isRecording)
        return;
    AppLogger::warn(category, QStringLiteral("Authorization expired while recording; stopping the active recording."));
    stopAfterAuthorizationLoss();
}

// Stops with the manual reason. Afterwards, if reauthorization is required, it replaces stop's
// status with the sign-in prompt and clears any overlay prompt.
QCoro::Task<> AppModel::stopAfterAuthorizationLoss()
{
    QPointer<AppModel> self(this);
    co_await stopRecording(RecordingStopReason::manual);
    if (!self)
        co_return;
    if (self->authState() == AuthState::reauthRequired) {
        self->setStatusLine(QStringLiteral("Session expired. Sign in again."));
        self->setActionOverlayPrompt(std::nullopt);
    }
}

QCoro::Task<> AppModel::recoverUnfinishedRecordings(QStringList sessionDirectories)
{
    QPointer<AppModel> self(this);
    // Directories are handled one at a time, each recovery awaited before the next. The status
    // line ends with the announcement of the last recovered session.
    for (const QString& directory : sessionDirectories) {
        // A queued job already carries this session to its results; recovering
        // it again would upload and transcribe the same recording twice.
        bool queued = false;
        for (const PendingUploadJob& job : self->pendingUploads())
            queued = queued || QDir::cleanPath(QFileInfo(job.sessionDirectoryPath).absoluteFilePath()) == directory;
        if (queued) {
            // The saved queue already holds it: only the mark was left.
            SessionRecovery::clearHandoffMarker(directory);
            AppLogger::info(AppLogger::Category::Recording,
                QStringLiteral("Left the unfinished recording in %1 to its queued upload.").arg(directory));
            continue;
        }
        // Recovery runs on a worker through a future. A thrown error is logged, and an empty
        // result skips the directory without enqueueing.
        QFuture<std::optional<LocalRecordingResult>> recovering =
            SessionRecovery::recoverSessionOnWorker(directory, self->m_keepSeparateSourceAudioFiles);
        std::optional<LocalRecordingResult> result;
        try {
            result = co_await recovering;
        } catch (const std::exception& error) {
            AppLogger::error(AppLogger::Category::Recording,
                QStringLiteral("Cannot recover the unfinished recording in %1: %2").arg(directory, asAppError(error).message()));
        }
        if (!self)
            co_return;
        if (!result)
            continue;
        co_await self->enqueue(*result);
        if (!self)
            co_return;
        const QString line = SessionRecovery::announcement(*result);
        self->setStatusLine(line);
        AppLogger::info(AppLogger::Category::Recording, line + QStringLiteral(" sessionDirectory=") + directory);
    }
}

void AppModel::refreshMicrophones()
{
    // A missing discovery hook is treated like an unreadable list, so neither the list nor the
    // selection changes.
    const std::optional<QList<MicrophoneDevice>> discovered =
        m_deps.microphoneDiscovery ? m_deps.microphoneDiscovery() : std::nullopt;
    if (!discovered) {
        // Not knowing the devices is no reason to forget the user's choice.
        AppLogger::warn(AppLogger::Category::Lifecycle,
            QStringLiteral("Cannot read the microphone list; keeping the selected microphone."));
        return;
    }
    QList<MicrophoneDevice> devices = *discovered;
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // A locale-aware, case-insensitive sort by name; being stable, devices with equal names keep
    // their discovery order.
    std::stable_sort(devices.begin(), devices.end(),
        [&collator](const MicrophoneDevice& a, const MicrophoneDevice& b) { return collator.compare(a.name, b.name) < 0; });
    setAvailableMicrophones(devices);

    // "default" is never looked up in the list, so it always stays selected.
    if (m_selectedMicrophoneID == QLatin1String("default"))
        return;
    const bool present = std::any_of(devices.begin(), devices.end(),
        [this](const MicrophoneDevice& device) { return device.id == m_selectedMicrophoneID; });
    // A selected device missing from a list that was read falls back to "default", and that choice
    // is persisted.
    if (!present) {
        setSelectedMicrophoneID(QStringLiteral("default"));
        persistSettings();
    }
}

} // namespace kestrova
