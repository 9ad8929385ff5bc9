/*
 * Holds the application's main state object: one QObject whose read-only and writable properties
 * feed the user interface. It fronts the account session, upload pipeline, account sync, summary
 * instructions, update and support flows and reminders, and hands each out as a CONSTANT pointer
 * property. Many getters simply forward to those objects, so they need those pointers set first.
 * Writable settings and internal fields go through assign(), which emits a change signal only on a
 * real change. Recording, queueing and recovery run as QCoro coroutines, and two repeating loops
 * are tracked through TaskHandle fields.
 */
#pragma once

#include "model/reminders/ReminderController.h"
#include "foundation/AppConfiguration.h"
#include "foundation/AppLogger.h"
#include "foundation/SessionRecords.h"
#include "foundation/TaskHandle.h"
#include "model/ActionOverlayPrompt.h"
#include "model/AppModelDependencies.h"
#include "model/AuthState.h"
#include "model/account/AccountSession.h"
#include "model/account/AccountSync.h"
#include "model/account/SummaryInstructions.h"
#include "model/PendingUploadJob.h"
#include "model/uploads/UploadPipeline.h"
#include "model/TrayStatus.h"
#include "model/updates/SupportFlow.h"
#include "model/updates/UpdateFlow.h"
#include "platform/linux/MicrophoneDevice.h"
#include "recording/LocalRecordingResult.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QMetaObject>
#include <QObject>
#include <QTimeZone>
#include <QTimer>
#include <QVariant>
#include <optional>

namespace kestrova {

// Only a forward declaration is needed, because AppError is used here only by const reference.
class AppError;

// The one object behind everything the interface shows; lives on the main
// thread and drives every flow. Each observable field is a property whose
// change signal fires only when the value really changes.
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(bool isStartingRecording READ isStartingRecording NOTIFY isStartingRecordingChanged)
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY statusLineChanged)
    Q_PROPERTY(QString outputDirectoryPath READ outputDirectoryPath WRITE setOutputDirectoryPath NOTIFY outputDirectoryPathChanged)
    Q_PROPERTY(QString selectedMicrophoneID READ selectedMicrophoneID WRITE setSelectedMicrophoneID NOTIFY selectedMicrophoneIDChanged)
    Q_PROPERTY(QList<kestrova::MicrophoneDevice> availableMicrophones READ availableMicrophones NOTIFY availableMicrophonesChanged)
    Q_PROPERTY(double micGain READ micGain WRITE setMicGain NOTIFY micGainChanged)
    Q_PROPERTY(double systemGain READ systemGain WRITE setSystemGain NOTIFY systemGainChanged)
    Q_PROPERTY(bool autoLevelEnabled READ autoLevelEnabled WRITE setAutoLevelEnabled NOTIFY autoLevelEnabledChanged)
    Q_PROPERTY(bool transcribeAfterRecording READ transcribeAfterRecording WRITE setTranscribeAfterRecording NOTIFY transcribeAfterRecordingChanged)
    Q_PROPERTY(bool generateSummaryAfterTranscription READ generateSummaryAfterTranscription WRITE setGenerateSummaryAfterTranscription NOTIFY generateSummaryAfterTranscriptionChanged)
    Q_PROPERTY(bool askForCallDetailsAfterTranscription READ askForCallDetailsAfterTranscription WRITE setAskForCallDetailsAfterTranscription NOTIFY askForCallDetailsAfterTranscriptionChanged)
    Q_PROPERTY(bool keepSeparateSourceAudioFiles READ keepSeparateSourceAudioFiles WRITE setKeepSeparateSourceAudioFiles NOTIFY keepSeparateSourceAudioFilesChanged)
    Q_PROPERTY(bool preventSleepDuringRecording READ preventSleepDuringRecording WRITE setPreventSleepDuringRecording NOTIFY preventSleepDuringRecordingChanged)
    Q_PROPERTY(bool automaticallyCheckForUpdates READ automaticallyCheckForUpdates WRITE setAutomaticallyCheckForUpdates NOTIFY automaticallyCheckForUpdatesChanged)
    Q_PROPERTY(double micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(double systemLevel READ systemLevel NOTIFY systemLevelChanged)
    Q_PROPERTY(double micEffectiveGain READ micEffectiveGain NOTIFY micEffectiveGainChanged)
    Q_PROPERTY(double systemEffectiveGain READ systemEffectiveGain NOTIFY systemEffectiveGainChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString latestSessionDirectory READ latestSessionDirectory NOTIFY latestSessionDirectoryChanged)
    Q_PROPERTY(QString latestSavedSessionDirectory READ latestSavedSessionDirectory NOTIFY latestSavedSessionDirectoryChanged)
    Q_PROPERTY(QString latestSavedSessionNotice READ latestSavedSessionNotice NOTIFY latestSavedSessionNoticeChanged)
    Q_PROPERTY(QDateTime recordingStartedAt READ recordingStartedAt NOTIFY recordingStartedAtChanged)
    Q_PROPERTY(kestrova::UpdateFlow* updates READ updates CONSTANT)
    Q_PROPERTY(kestrova::SupportFlow* support READ support CONSTANT)
    Q_PROPERTY(bool hasActionOverlayPrompt READ hasActionOverlayPrompt NOTIFY actionOverlayPromptChanged)
    Q_PROPERTY(kestrova::ReminderController* reminders READ reminders CONSTANT)
    // Derived values, re-notified when an input changes.
    Q_PROPERTY(bool canStartRecording READ canStartRecording NOTIFY canStartRecordingChanged)
    Q_PROPERTY(bool isRecordButtonEnabled READ isRecordButtonEnabled NOTIFY isRecordButtonEnabledChanged)
    // The sign-in call to action: the message naming the application, the button by sign-in state.
    Q_PROPERTY(QString onboardingMessage READ onboardingMessage CONSTANT)
    Q_PROPERTY(QString onboardingButtonTitle READ onboardingButtonTitle NOTIFY onboardingButtonTitleChanged)
    Q_PROPERTY(QString pendingUploadsStatusSummary READ pendingUploadsStatusSummary NOTIFY pendingUploadsStatusSummaryChanged)
    // Concerns of their own.
    Q_PROPERTY(kestrova::AccountSession* account READ account CONSTANT)
    Q_PROPERTY(kestrova::UploadPipeline* uploads READ uploads CONSTANT)
    Q_PROPERTY(kestrova::AccountSync* accountSync READ accountSync CONSTANT)
    Q_PROPERTY(kestrova::SummaryInstructions* summaryInstructions READ summaryInstructions CONSTANT)
    // Tray panel values (a TrayPrimaryStatus, or null), the status line shown instead of it (empty: none).
    Q_PROPERTY(QVariant trayPrimaryStatus READ trayPrimaryStatusValue NOTIFY trayPrimaryStatusChanged)
    Q_PROPERTY(QString trayStatusLine READ trayStatusLineText NOTIFY trayStatusLineChanged)
    Q_PROPERTY(bool showsLatestSavedSessionBlock READ showsLatestSavedSessionBlock NOTIFY showsLatestSavedSessionBlockChanged)
    // Seconds as a number while recording, else null; re-notified every second while recording
    // and someone watches the elapsed time (see watchElapsedTime()); computed afresh on every read.
    Q_PROPERTY(QVariant recordingElapsedSeconds READ recordingElapsedSecondsValue NOTIFY recordingElapsedSecondsChanged)
    // The same as "mm:ss" (empty while idle).
    Q_PROPERTY(QString recordingElapsedText READ recordingElapsedText NOTIFY recordingElapsedSecondsChanged)
    // The floating prompt (an ActionOverlayPrompt with its texts), or null.
    Q_PROPERTY(QVariant actionOverlayPrompt READ actionOverlayPromptValue NOTIFY actionOverlayPromptChanged)

public:
    // Runs the whole start-up sequence before it returns; never fails (problems
    // end in statusLine and the log).
    AppModel(AppConfiguration configuration, AppModelDependencies dependencies, QObject* parent = nullptr);
    ~AppModel() override;

    // Observable state.
    bool isRecording() const { return m_isRecording; }
    bool isProcessing() const { return m_isProcessing; }
    bool isStartingRecording() const { return m_isStartingRecording; }
    // Not a property and has no change signal. It dereferences m_uploads, which starts as nullptr,
    // so it may only be called once the pipeline object exists.
    bool isRetryingPendingJobs() const { return m_uploads->isRetryingPendingJobs(); }
    QString statusLine() const { return m_statusLine; }
    QString outputDirectoryPath() const { return m_outputDirectoryPath; }
    QString selectedMicrophoneID() const { return m_selectedMicrophoneID; }
    // Returns a QList by value, which is cheap because Qt containers are implicitly shared.
    QList<MicrophoneDevice> availableMicrophones() const { return m_availableMicrophones; }
    double micGain() const { return m_micGain; }
    double systemGain() const { return m_systemGain; }
    bool autoLevelEnabled() const { return m_autoLevelEnabled; }
    bool transcribeAfterRecording() const { return m_transcribeAfterRecording; }
    bool generateSummaryAfterTranscription() const { return m_generateSummaryAfterTranscription; }
    bool askForCallDetailsAfterTranscription() const { return m_askForCallDetailsAfterTranscription; }
    bool keepSeparateSourceAudioFiles() const { return m_keepSeparateSourceAudioFiles; }
    bool preventSleepDuringRecording() const { return m_preventSleepDuringRecording; }
    bool automaticallyCheckForUpdates() const { return m_automaticallyCheckForUpdates; }
    double micLevel() const { return m_micLevel; }
    double systemLevel() const { return m_systemLevel; }
    double micEffectiveGain() const { return m_micEffectiveGain; }
    double systemEffectiveGain() const { return m_systemEffectiveGain; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    QString latestSessionDirectory() const { return m_latestSessionDirectory; }
    QString latestSavedSessionDirectory() const { return m_latestSavedSessionDirectory; }
    QString latestSavedSessionNotice() const { return m_latestSavedSessionNotice; }
    QDateTime recordingStartedAt() const { return m_recordingStartedAt; }
    AccountSession* account() const { return m_account; }
    AccountSync* accountSync() const { return m_accountSync; }
    SummaryInstructions* summaryInstructions() const { return m_summaryInstructions; }
    // Plain forwarders for code that read these before the account had its own object.
    AuthState authState() const { return m_account->authState(); }
    QString signedInEmail() const { return m_account->signedInEmail(); }
    UploadPipeline* uploads() const { return m_uploads; }
    // Plain forwarders for code that read these before the pipeline had its own object.
    PendingUploadJobs pendingUploads() const { return m_uploads->pendingUploads(); }
    int pendingUploadCount() const { return m_uploads->pendingUploadCount(); }
    QString recentUploadIssue() const { return m_uploads->recentUploadIssue(); }
    UpdateFlow* updates() const { return m_updates; }
    SupportFlow* support() const { return m_support; }
    // Returns a copy of the optional prompt, so later changes to the model do not alter what the
    // caller holds.
    std::optional<ActionOverlayPrompt> actionOverlayPrompt() const { return m_actionOverlayPrompt; }
    bool hasActionOverlayPrompt() const { return m_actionOverlayPrompt.has_value(); }
    ReminderController* reminders() const { return m_reminders; }

    // Computed on every read. The matching m_last fields below hold the last value reported to
    // watchers.
    bool canStartRecording() const;
    bool isRecordButtonEnabled() const;
    QString onboardingMessage() const;
    QString onboardingButtonTitle() const;
    QString recordingElapsedText() const;
    // A reader that shows the elapsed time live (the open panel) holds a watch
    // while it is on screen; the one-second re-notification runs only while a
    // recording runs and at least one watch is held.
    void watchElapsedTime(bool watching);
    // Lets a caller or test see whether the one-second elapsed-time re-notification is currently
    // live.
    bool isElapsedTickerRunning() const;
    QString pendingUploadsStatusSummary() const;
    // Seconds since the running recording started, never negative; nothing when idle.
    std::optional<double> recordingElapsedSeconds() const;
    // Empty when the tray should show the status line instead of a primary status.
    std::optional<TrayPrimaryStatus> trayPrimaryStatus() const;
    std::optional<QString> trayStatusLine() const;
    bool showsLatestSavedSessionBlock() const;
    // QML-facing wrapper: an empty optional becomes a null QVariant, matching the "or null"
    // described on the property.
    QVariant trayPrimaryStatusValue() const;
    // Folds "no line" into an empty string, which is why the trayStatusLine property treats empty
    // as none.
    QString trayStatusLineText() const { return trayStatusLine().value_or(QString()); }
    // Gives a null QVariant when idle and a number while recording, taken from
    // recordingElapsedSeconds().
    QVariant recordingElapsedSecondsValue() const;
    QVariant actionOverlayPromptValue() const;

    // A job's results are complete: a manual (or unknown) stop shows "Recording saved";
    // automatic stops had their prompt when they were queued.
    void presentPostRecordingOverlayAfterPendingUploadCompletion(const PendingUploadJob& job);

    // Settings written by the settings window (it calls persistSettings() after).
    void setOutputDirectoryPath(const QString& value);
    // The selected ID keeps its value even if it is not in availableMicrophones.
    void setSelectedMicrophoneID(const QString& value);
    void setMicGain(double value);
    void setSystemGain(double value);
    void setAutoLevelEnabled(bool value);
    void setTranscribeAfterRecording(bool value);
    void setGenerateSummaryAfterTranscription(bool value);
    void setAskForCallDetailsAfterTranscription(bool value);
    void setKeepSeparateSourceAudioFiles(bool value);
    void setPreventSleepDuringRecording(bool value);
    void setAutomaticallyCheckForUpdates(bool value);
    // Passing std::nullopt clears the prompt. The one actionOverlayPromptChanged signal refreshes
    // both hasActionOverlayPrompt and actionOverlayPrompt.
    void setActionOverlayPrompt(std::optional<ActionOverlayPrompt> prompt);
    // The floating prompt's two buttons.
    Q_INVOKABLE void handleActionOverlayPrimaryAction();
    // Paired with the primary handler. Each acts on whatever prompt m_actionOverlayPrompt holds
    // when it is pressed.
    Q_INVOKABLE void handleActionOverlaySecondaryAction();

    // Settings and system integration.
    Q_INVOKABLE void persistSettings();
    Q_INVOKABLE void chooseOutputDirectory();
    // The launchAtLogin property has no WRITE accessor, so QML changes it only through this call.
    // The stored flag is updated separately through setLaunchAtLoginValue().
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    // Called each time the settings window or the tray panel is shown.
    Q_INVOKABLE void settingsDidAppear();
    // The tray counterpart of settingsDidAppear(), run each time the panel is shown.
    Q_INVOKABLE void handleMenuBarDidAppear();

    // Folders and web pages.
    void openExternalURLFromTray(const QUrl& url);
    // Menu-bar entry points are kept apart from the plain open calls so that the tray path can
    // differ from direct calls.
    Q_INVOKABLE void openOutputDirectoryFromMenuBar();
    Q_INVOKABLE void openLatestSessionDirectoryFromMenuBar();
    Q_INVOKABLE void openHelpGuide();
    Q_INVOKABLE void openHelpGuideFromMenuBar();
    Q_INVOKABLE void openSessionDirectory(const QString& path);

    // Recording control.
    QCoro::Task<> toggleRecording();
    // Coroutine: the recording is not running until the task has progressed, and
    // isStartingRecording covers that window.
    QCoro::Task<> startRecording();
    // The reason is carried through to the saved job, and
    // presentPostRecordingOverlayAfterPendingUploadCompletion tells manual stops from automatic
    // ones by it.
    QCoro::Task<> stopRecording(RecordingStopReason reason);
    // Invokable, so the settings window can re-list input devices on demand.
    Q_INVOKABLE void refreshMicrophones();
    // The caller supplies the time instead of the model reading the clock, so the timestamps kept
    // per source follow whatever clock the caller uses.
    void recordCaptureActivity(RecordingCaptureSource source, const QDateTime& now);
    // Takes the message to report, and m_isHandlingCaptureInterruption marks that an interruption
    // is already being handled.
    void handleRecordingCaptureInterruption(const QString& message);
    // Does nothing unless a recording is active, as its name states. The category only selects the
    // log channel.
    void stopActiveRecordingAfterAuthorizationLossIfNeeded(AppLogger::Category category);
    // Const: turns a start error into user-facing text without changing any state.
    QString recordingStartFailureMessage(const AppError& error) const;
    // Finishes and queues the session folders a crash left unfinished, one by one.
    QCoro::Task<> recoverUnfinishedRecordings(QStringList sessionDirectories);

    // Upload queue.
    QCoro::Task<> enqueue(LocalRecordingResult result);
    // Writes the pipeline's queue to storage so queued jobs outlive a restart.
    void persistPendingUploads();
    SummaryMode requestedSummaryMode() const;
    // Static and given the date, locale and time zone explicitly, so the text depends only on its
    // arguments and reads no model state.
    static QString savedSessionNotice(const QDateTime& date, const QLocale& locale, const QTimeZone& timeZone);

    // Intervals of the running-recording loops; production defaults, shortened by tests.
    double captureWatchdogTimeout = 20;      // seconds without buffers before a source counts as stopped
    // The watchdog checks this often, so a stalled source is noticed within roughly the timeout
    // plus one poll: 20 + 1 = 21 seconds by default.
    double captureWatchdogPollInterval = 1;  // seconds
    // 21600 seconds is 6 hours (21600 / 3600).
    double maximumRecordingDuration = 21600; // seconds
    // The maximum-duration loop checks elapsed time once per this interval, so the stop can land
    // up to one interval past the limit.
    double maximumDurationPollInterval = 1;  // seconds
    // Public fields, so they can be changed after construction. Loops that are already running may
    // have read the old values.
    double consentNoticePause = 0.12;        // seconds between closing the panel and the notice

    // Returns a reference into this object, valid only while the model lives.
    const AppConfiguration& configuration() const { return m_configuration; }
    bool hasAcceptedRecordingConsentNotice() const { return m_hasAcceptedRecordingConsentNotice; }
    const AppModelDependencies& dependencies() const { return m_deps; }

signals:
    void isRecordingChanged();
    void isProcessingChanged();
    void isStartingRecordingChanged();
    void statusLineChanged();
    void outputDirectoryPathChanged();
    void selectedMicrophoneIDChanged();
    void availableMicrophonesChanged();
    void micGainChanged();
    void systemGainChanged();
    void autoLevelEnabledChanged();
    void transcribeAfterRecordingChanged();
    void generateSummaryAfterTranscriptionChanged();
    void askForCallDetailsAfterTranscriptionChanged();
    void keepSeparateSourceAudioFilesChanged();
    void preventSleepDuringRecordingChanged();
    void automaticallyCheckForUpdatesChanged();
    void micLevelChanged();
    void systemLevelChanged();
    void micEffectiveGainChanged();
    void systemEffectiveGainChanged();
    void launchAtLoginChanged();
    void latestSessionDirectoryChanged();
    void latestSavedSessionDirectoryChanged();
    void latestSavedSessionNoticeChanged();
    void recordingStartedAtChanged();
    // Shared by the hasActionOverlayPrompt and actionOverlayPrompt properties.
    void actionOverlayPromptChanged();
    // This signal and the next six belong to derived properties, not to stored fields.
    void canStartRecordingChanged();
    void isRecordButtonEnabledChanged();
    void onboardingButtonTitleChanged();
    void pendingUploadsStatusSummaryChanged();
    void trayPrimaryStatusChanged();
    void trayStatusLineChanged();
    void showsLatestSavedSessionBlockChanged();
    // Shared by recordingElapsedSeconds and recordingElapsedText, so one tick refreshes both
    // readings.
    void recordingElapsedSecondsChanged();

private:
    // Generic compare-and-set used by setters: T must support == and copy assignment, and changed
    // must be a signal of this class taking no arguments.
    template <typename T>
    bool assign(T& field, const T& value, void (AppModel::*changed)())
    {
        // Equal values change nothing and emit nothing. For example, setting m_micGain to 1 when
        // it is already 1 returns false. A NaN double never compares equal, so assigning NaN
        // always emits.
        if (field == value)
            return false;
        // The field is written before the signal, so slots that read the getter see the new value.
        field = value;
        (this->*changed)();
        // The true result lets a caller chain follow-up work, such as re-notifying derived values,
        // only on a real change.
        return true;
    }

    // Start-up.
    void runStartupSequence();
    void loadSettings();
    void prepareLocalFolders();
    void installObservers();
    void configureAudioDeviceObservers();
    void startNetworkMonitor();
    void updateAudioMonitoring();
    void handleAppDidBecomeActive();
    // Declared next to the start-up steps it mirrors.
    void teardown();
    void openOnNextTurn(const QUrl& url);

    // Setters of fields the interface only reads.
    void setIsRecording(bool value);
    void setIsProcessing(bool value);
    void setIsStartingRecording(bool value);
    void setStatusLine(const QString& value);
    void setAvailableMicrophones(const QList<MicrophoneDevice>& value);
    // Takes all four readings at once. Each of the four level properties still has its own change
    // signal.
    void setLevels(double mic, double system, double micEffective, double systemEffective);
    void setLaunchAtLoginValue(bool value);
    void setLatestSessionDirectory(const QString& value);
    void setLatestSavedSessionDirectory(const QString& value);
    void setLatestSavedSessionNotice(const QString& value);
    void setRecordingStartedAt(const QDateTime& value);

    // Recording control internals.
    QCoro::Task<bool> ensureRecordingConsentNoticeAcceptedIfNeeded();
    // Returns a bool so the start path can tell whether this error was handled here.
    QCoro::Task<bool> handleScreenRecordingPermissionDeniedIfNeeded(const AppError& error);
    void handleRecordingStartFailure(const AppError& error);
    void resetRecordingRuntimeState();
    void updateRecordingSleepPrevention();
    void startMaximumDurationTimer();
    void startCaptureWatchdog();
    // The loop gets its handle by value. The model keeps its own copy in m_countdownTask to manage
    // the loop from outside.
    QCoro::Task<> runMaximumDurationTimer(TaskHandle handle);
    // Counterpart handle kept in m_captureWatchdogTask. The loop reads the per-source activity
    // times against captureWatchdogTimeout.
    QCoro::Task<> runCaptureWatchdog(TaskHandle handle);
    QCoro::Task<> stopAfterInterruption();
    // Coroutine counterpart of stopActiveRecordingAfterAuthorizationLossIfNeeded.
    QCoro::Task<> stopAfterAuthorizationLoss();

    // Seams filled by the upload pipeline, account sync and update flows.
    void schedulePendingPollingIfNeeded();
    // userInitiated separates a retry the user asked for from automatic ones.
    QCoro::Task<> retryPendingUploads(bool userInitiated);
    // forceRefresh is passed through to the account sync step.
    QCoro::Task<> syncAccount(bool forceRefresh);
    QCoro::Task<> runStartupSessionTasks();
    // Returns an outcome value instead of acting silently, so callers can react to how the
    // callback address was handled.
    AuthCallbackOutcome handleAuthCallback(const QString& address);
    void wireAccount();
    void wireLocalService();
    // Yields an optional string: empty when the local service answered, otherwise a message.
    QCoro::Task<std::optional<QString>> ensureLocalServiceAnswers();
    // Forwards to m_uploads, so it carries the same non-null precondition as the other pipeline
    // forwarders.
    bool isNetworkAvailable() const { return m_uploads->isNetworkAvailable(); }
    void wireUploads();

    // Recomputes the derived properties and signals the ones whose value moved from the m_last
    // fields.
    void notifyDerived();
    // Works from m_elapsedWatchers and whether a recording runs. The ticker runs only when both
    // hold, as the watchElapsedTime() comment states.
    void updateElapsedTicker();
    // Guarded by m_derivedValuesWired.
    void connectDerivedValues();
    void makeUpdateAndSupportFlows();
    // Collects the model's state into one input value for computing the tray status and status
    // line.
    TrayStatusInput trayStatusInput() const;

    AppConfiguration m_configuration;
    AppModelDependencies m_deps;

    bool m_isRecording = false;
    bool m_isProcessing = false;
    bool m_isStartingRecording = false;
    // Initial status text, shown until the start-up sequence sets another.
    QString m_statusLine = QStringLiteral("Ready");
    QString m_outputDirectoryPath;
    // The "default" ID is the initial microphone choice before loaded settings replace it.
    QString m_selectedMicrophoneID = QStringLiteral("default");
    QList<MicrophoneDevice> m_availableMicrophones;
    // Both gains and both effective gains start at 1.
    double m_micGain = 1;
    double m_systemGain = 1;
    bool m_autoLevelEnabled = false;
    bool m_transcribeAfterRecording = true;
    bool m_generateSummaryAfterTranscription = true;
    bool m_askForCallDetailsAfterTranscription = true;
    bool m_keepSeparateSourceAudioFiles = true;
    bool m_preventSleepDuringRecording = true;
    bool m_automaticallyCheckForUpdates = true;
    double m_micLevel = 0;
    double m_systemLevel = 0;
    double m_micEffectiveGain = 1;
    double m_systemEffectiveGain = 1;
    bool m_launchAtLogin = false;
    QString m_latestSessionDirectory;
    QString m_latestSavedSessionDirectory;
    QString m_latestSavedSessionNotice;
    QDateTime m_recordingStartedAt;
    // Set when the update and support flows are created. Until then the CONSTANT properties expose
    // null.
    UpdateFlow* m_updates = nullptr;
    SupportFlow* m_support = nullptr;
    std::optional<ActionOverlayPrompt> m_actionOverlayPrompt;
    // This field and the other m_last fields below are the derived values last reported, compared
    // against to decide whether a change signal is due.
    bool m_lastCanStartRecording = false;
    bool m_lastRecordButtonEnabled = false;
    QString m_lastOnboardingButtonTitle;
    // Set once connectDerivedValues has run.
    bool m_derivedValuesWired = false;
    // Counts outstanding watches from watchElapsedTime(true) calls.
    int m_elapsedWatchers = 0;
    QString m_lastPendingUploadsStatusSummary;
    std::optional<TrayPrimaryStatus> m_lastTrayPrimaryStatus;
    std::optional<QString> m_lastTrayStatusLine;
    bool m_lastShowsLatestSavedSessionBlock = false;
    // Starts null and is created when first needed.
    QTimer* m_elapsedTicker = nullptr;

    // Internal state.
    AccountSession* m_account = nullptr;
    UploadPipeline* m_uploads = nullptr;
    AccountSync* m_accountSync = nullptr;
    SummaryInstructions* m_summaryInstructions = nullptr;
    // Tracks whether the consent notice has been accepted, so it is shown only when needed.
    bool m_hasAcceptedRecordingConsentNotice = false;
    // Empty while no maximum-duration loop is running.
    std::optional<TaskHandle> m_countdownTask;
    // Empty while no capture watchdog is running.
    std::optional<TaskHandle> m_captureWatchdogTask;
    // Empty until the first microphone buffer of a recording is recorded.
    std::optional<QDateTime> m_lastMicrophoneCaptureActivityAt;
    std::optional<QDateTime> m_lastSystemCaptureActivityAt;
    // Set while an interruption is being handled.
    bool m_isHandlingCaptureInterruption = false;
    // Each list holds connections so a group can be disconnected together.
    QList<QMetaObject::Connection> m_authCallbackObserver;
    QList<QMetaObject::Connection> m_appDidBecomeActiveObserver;
    QList<QMetaObject::Connection> m_audioDeviceObservers;
    QList<QMetaObject::Connection> m_reminderObservers;
    // Exposed through the CONSTANT reminders property.
    ReminderController* m_reminders = nullptr;
};

} // namespace kestrova
