/*
 * Builds and runs the application's central model. The constructor's startup sequence fills in
 * missing collaborators with inert or system ones and runs the account, upload, reminder, update
 * and support wiring. It then loads settings, prepares folders, restores the session and installs
 * observers, and finally starts the session tasks and the update check without waiting for them.
 * The destructor undoes observers and tasks through teardown(). Setters emit a change signal only
 * when the value differs, settings reach the store only through persistSettings(), and callbacks
 * that can outlive the model hold a QPointer and do nothing once it is gone.
 */
#include "model/AppModel.h"

#include "model/reminders/ReminderController.h"
#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/StartupTrace.h"
#include "foundation/UsageReporting.h"
#include "foundation/DateFormatting.h"
#include "model/AppNotifications.h"
#include "model/PendingUploadsStatusCopy.h"
#include "model/updates/SystemFilePresenter.h"
#include "model/updates/SystemSupportEmailOpener.h"
#include "recording/PlatformErrors.h"
#include "recording/SessionRecovery.h"
#include "services/LocalServiceAddresses.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cmath>

namespace kestrova {

namespace {

// Must be called right after the failing call, because it reads errno, which later calls may
// overwrite.
QString folderCreationError(const QString& path)
{
    return posixError(errno, QStringLiteral("Cannot create folder ") + path).description();
}

} // namespace

// The whole startup runs inside the constructor, so the model is fully wired when construction
// returns.
AppModel::AppModel(AppConfiguration configuration, AppModelDependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_deps(std::move(dependencies))
{
    runStartupSequence();
}

AppModel::~AppModel()
{
    // Observers are disconnected and tasks cancelled before the members they use are destroyed.
    teardown();
}

void AppModel::runStartupSequence()
{
    // Initial values are the members' initialisers; the loop intervals keep their defaults.
    // Collaborators: those not handed in get their inert or system form.
    if (!m_deps.clock)
        m_deps.clock = Clock::system();
    // Each missing collaborator gets its inert or system form before any of the wiring steps below
    // read m_deps.
    if (!m_deps.audioActivityMonitor)
        m_deps.audioActivityMonitor = std::make_shared<NoopAudioActivityMonitor>();
    if (!m_deps.menuBarWindowDismisser)
        m_deps.menuBarWindowDismisser = std::make_shared<NoopMenuBarWindowDismisser>();
    // The upload store is built on the application-support folder and uses the same clock as the
    // rest of the model.
    if (!m_deps.pendingUploadStore)
        m_deps.pendingUploadStore = std::make_shared<PendingUploadStore>(m_configuration.appSupportDirectory(), m_deps.clock);
    // The presenter is held aside until the end of startup. setActionOverlayPrompt calls the
    // presenter only when m_deps.reminderPresenter is set, so prompt changes made while starting
    // do not reach it.
    std::shared_ptr<ReminderPresenting> reminderPresenter = std::move(m_deps.reminderPresenter);
    wireAccount();
    wireUploads();
    {
        // The call reminder sees the rest of the model only through these.
        ReminderController::Collaborators reminder;
        reminder.audioActivityMonitor = m_deps.audioActivityMonitor;
        reminder.meetingAppFinder = m_deps.meetingAppFinder;
        reminder.clock = m_deps.clock;
        // These lambdas read the model's live state at each call, not a copy taken now.
        reminder.isRecording = [this] { return m_isRecording; };
        reminder.isSignedIn = [this] { return authState() == AuthState::signedIn; };
        reminder.actionOverlayPrompt = [this] { return m_actionOverlayPrompt; };
        reminder.setActionOverlayPrompt = [this](std::optional<ActionOverlayPrompt> prompt) { setActionOverlayPrompt(std::move(prompt)); };
        // Parented to the model, so Qt deletes it together with the model.
        m_reminders = new ReminderController(std::move(reminder), this);
    }
    makeUpdateAndSupportFlows();

    // Settings.
    loadSettings();
    // Local folders.
    prepareLocalFolders();
    // Login item.
    m_launchAtLogin = m_deps.loginItemManager && m_deps.loginItemManager->isEnabled();
    // Queue file; nothing is written back here.
    m_uploads->loadQueue();
    // prepareLocalFolders relies on loadSettings having set the output folder first, which is why
    // those steps run in that order above.
    StartupTrace::mark("settings, folders and queue loaded");
    AppLogger::info(AppLogger::Category::Lifecycle,
        QStringLiteral("App initialized. Pending uploads loaded: %1. Log file: %2")
            .arg(m_uploads->pendingUploadCount())
            .arg(QDir(m_configuration.appSupportDirectory()).filePath(QStringLiteral("logs/app.log"))));
    refreshMicrophones();
    StartupTrace::mark("microphones listed");
    // The session is restored before installObservers connects auth-state changes to the
    // reminders, so the restore itself does not trigger that connection.
    m_account->restoreSession();
    StartupTrace::mark("session restored");
    m_reminders->configureAudioActivityMonitor();
    installObservers();
    configureAudioDeviceObservers();
    startNetworkMonitor();
    // Called once directly, because the auth-state connection did not exist yet while the session
    // was being restored.
    updateAudioMonitoring();
    StartupTrace::mark("observers and monitors started");
    // The real presenter, or a no-op one, goes in only now; from here on, prompt changes reach it.
    m_deps.reminderPresenter = reminderPresenter ? std::move(reminderPresenter) : std::make_shared<NoopReminderPresenter>();
    // Snapshots of the derived values, taken once all startup state is in place and before
    // connectDerivedValues runs.
    m_lastCanStartRecording = canStartRecording();
    m_lastPendingUploadsStatusSummary = pendingUploadsStatusSummary();
    connectDerivedValues();
    // The account sync with its upload pass, and the update check: independent
    // main-thread tasks nobody waits for. The local backend starts beside them;
    // the session tasks wait for it.
    if (m_deps.localService)
        ensureLocalServiceAnswers();
    // The session tasks start only when tokens were restored; they and the update check are
    // started without waiting.
    if (m_account->sessionTokens())
        runStartupSessionTasks();
    // The automatic check follows the setting just loaded.
    if (m_automaticallyCheckForUpdates)
        m_updates->performUpdateCheck(false);
    // Recordings a crash or power loss left unfinished; listed now, before any new recording exists.
    recoverUnfinishedRecordings(SessionRecovery::findUnfinishedSessions(m_outputDirectoryPath));
}

void AppModel::makeUpdateAndSupportFlows()
{
    if (!m_deps.appUpdateAlertPresenter)
        m_deps.appUpdateAlertPresenter = std::make_shared<NoopAppUpdateAlertPresenter>();
    if (!m_deps.filePresenter)
        m_deps.filePresenter = std::make_shared<SystemFilePresenter>(m_deps.workspaceOpener);
    if (!m_deps.supportEmailOpener)
        m_deps.supportEmailOpener = std::make_shared<SystemSupportEmailOpener>();
    if (!m_deps.defaultMailApplicationProvider)
        m_deps.defaultMailApplicationProvider = SupportMailApplicationContext::currentDefaultMailApp;
    m_updates = new UpdateFlow(m_configuration,
        {m_deps.appUpdateService, m_deps.appUpdateAlertPresenter, m_deps.filePresenter, m_deps.isApplicationActive},
        this);
    // The support callbacks hold a QPointer, so once the model is gone the identity comes back
    // empty and status lines are dropped.
    QPointer<AppModel> self(this);
    m_support = new SupportFlow(m_configuration,
        {m_deps.supportEmailOpener, m_deps.defaultMailApplicationProvider, m_deps.workspaceOpener, m_deps.filePresenter,
            [self] {
                if (!self)
                    return SupportFlow::Identity();
                const AccountSession& account = *self->m_account;
                return SupportFlow::Identity{account.signedInEmail(), account.authUserID().value_or(QString()),
                    account.appUserID().value_or(QString())};
            },
            [self](const QString& line) {
                if (self)
                    self->setStatusLine(line);
            }},
        this);
}

void AppModel::loadSettings()
{
    // Without a settings store, the members keep their initial values.
    if (!m_deps.settingsStore)
        return;
    const AppSettings settings = m_deps.settingsStore->load();
    m_outputDirectoryPath = settings.outputDirectory;
    m_selectedMicrophoneID = settings.selectedMicrophoneID;
    m_micGain = settings.micGain;
    m_systemGain = settings.systemGain;
    m_autoLevelEnabled = settings.autoLevelEnabled;
    m_transcribeAfterRecording = settings.transcribeAfterRecording;
    m_generateSummaryAfterTranscription = settings.generateSummaryAfterTranscription;
    m_askForCallDetailsAfterTranscription = settings.askForCallDetailsAfterTranscription;
    m_keepSeparateSourceAudioFiles = settings.keepSeparateSourceAudioFiles;
    m_preventSleepDuringRecording = settings.preventSleepDuringRecording;
    m_automaticallyCheckForUpdates = settings.automaticallyCheckForUpdates;
    m_hasAcceptedRecordingConsentNotice = settings.hasAcceptedRecordingConsentNotice;
    // Effective gains start equal to the configured ones; setLevels replaces them later.
    m_micEffectiveGain = m_micGain;
    m_systemEffectiveGain = m_systemGain;
}

void AppModel::prepareLocalFolders()
{
    // Both folders are attempted; the first failure is the one reported.
    QString description;
    // mkpath also succeeds when the folder already exists, so only a real failure counts. For
    // example, if the output folder fails and the support folder succeeds, the output folder's
    // error is the one shown.
    for (const QString& folder : {m_outputDirectoryPath, m_configuration.appSupportDirectory()}) {
        if (!QDir().mkpath(folder) && description.isEmpty())
            description = folderCreationError(folder);
    }
    if (description.isEmpty())
        return;
    // The failure goes both to the visible status line and to the log.
    setStatusLine(QStringLiteral("Cannot prepare local folders: ") + description);
    AppLogger::error(AppLogger::Category::Lifecycle, QStringLiteral("Failed to prepare local folders: ") + description);
}

void AppModel::installObservers()
{
    QPointer<AppModel> self(this);
    // The sign-in callback, posted by the application entry for every opened
    // address; an address that is no callback at all gets the invalid-callback answer.
    m_authCallbackObserver << connect(&AppNotifications::shared(), &AppNotifications::authCallbackReceived, this,
        [self](const QString& address, AuthCallbackOutcome* outcome) {
            if (!self)
                return;
            // The connection is direct, so this runs inside the emit and fills outcome before the
            // sender reads it. A null outcome pointer means the sender wants no answer.
            const AuthCallbackOutcome handled = self->handleAuthCallback(address);
            if (outcome)
                *outcome = handled;
        }, Qt::DirectConnection);
    // Another application coming forward (a window, or a call opening its sound streams).
    if (m_deps.meetingAppFinder) {
        // This is a plain callback, not a Qt connection, so teardown clears it by hand.
        m_deps.meetingAppFinder->onOtherApplicationActivated = [self] {
            if (self)
                self->m_reminders->handleOtherApplicationActivated();
        };
    }
    // Sign-in, sign-out and lost sessions switch call-detection monitoring.
    m_reminderObservers << connect(m_account, &AccountSession::authStateChanged, m_reminders, &ReminderController::updateAudioMonitoring);
    // Only a QGuiApplication has application states; under a plain QCoreApplication no activation
    // observer is installed.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        m_appDidBecomeActiveObserver << connect(gui, &QGuiApplication::applicationStateChanged, this,
            [self](Qt::ApplicationState state) {
                if (self && state == Qt::ApplicationActive)
                    self->handleAppDidBecomeActive();
            });
    }
}

void AppModel::configureAudioDeviceObservers()
{
    if (!m_deps.observeAudioDeviceChanges)
        return;
    QPointer<AppModel> self(this);
    // The returned connections are kept so that teardown can disconnect them.
    m_audioDeviceObservers = m_deps.observeAudioDeviceChanges(this, [self] {
        if (!self)
            return;
        AppLogger::info(AppLogger::Category::Lifecycle, QStringLiteral("Detected audio device change. Refreshing microphones."));
        self->refreshMicrophones();
    });
}

void AppModel::startNetworkMonitor()
{
    m_uploads->startNetworkMonitor();
}

void AppModel::updateAudioMonitoring()
{
    m_reminders->updateAudioMonitoring();
}

void AppModel::handleAppDidBecomeActive()
{
    // Shows a pending update alert only if one is waiting.
    m_updates->presentPendingUpdateAlertIfNeeded();
}

// Showing the settings window or the panel only looks for an update to
// announce; the window and the Settings button refresh the microphones themselves.
void AppModel::settingsDidAppear()
{
    m_updates->presentPendingUpdateAlertIfNeeded();
}

void AppModel::handleMenuBarDidAppear()
{
    m_updates->presentPendingUpdateAlertIfNeeded();
}

void AppModel::teardown()
{
    // Uploads stop first. Each running task is then cancelled and its slot emptied, so a second
    // teardown finds nothing left to cancel.
    m_uploads->stop();
    for (auto* task : {&m_countdownTask, &m_captureWatchdogTask}) {
        if (*task)
            (*task)->cancel();
        task->reset();
    }
    // The finder is shared and may outlive the model, so the callback installed on it is removed
    // here.
    if (m_deps.meetingAppFinder)
        m_deps.meetingAppFinder->onOtherApplicationActivated = nullptr;
    // Every stored connection is disconnected and its list emptied.
    for (auto* list : {&m_authCallbackObserver, &m_appDidBecomeActiveObserver, &m_audioDeviceObservers, &m_reminderObservers}) {
        for (const auto& connection : *list)
            disconnect(connection);
        list->clear();
    }
}

// MARK: - Settings and system integration

void AppModel::persistSettings()
{
    if (m_deps.settingsStore) {
        // A full AppSettings is built from the current members, so every call writes all settings,
        // not only the one that changed.
        AppSettings settings;
        // cleanPath removes repeated separators, "." and ".." parts and a trailing slash before
        // the path is stored.
        settings.outputDirectory = QDir::cleanPath(m_outputDirectoryPath);
        settings.selectedMicrophoneID = m_selectedMicrophoneID;
        settings.micGain = m_micGain;
        settings.systemGain = m_systemGain;
        settings.autoLevelEnabled = m_autoLevelEnabled;
        settings.transcribeAfterRecording = m_transcribeAfterRecording;
        settings.generateSummaryAfterTranscription = m_generateSummaryAfterTranscription;
        settings.askForCallDetailsAfterTranscription = m_askForCallDetailsAfterTranscription;
        settings.keepSeparateSourceAudioFiles = m_keepSeparateSourceAudioFiles;
        settings.preventSleepDuringRecording = m_preventSleepDuringRecording;
        settings.automaticallyCheckForUpdates = m_automaticallyCheckForUpdates;
        settings.hasAcceptedRecordingConsentNotice = m_hasAcceptedRecordingConsentNotice;
        m_deps.settingsStore->save(settings);
    }
    // Runs even without a settings store, since sleep prevention follows the current values, not
    // the stored ones.
    updateRecordingSleepPrevention();
}

void AppModel::chooseOutputDirectory()
{
    if (!m_deps.outputDirectoryChooser)
        return;
    const auto chosen = m_deps.outputDirectoryChooser->chooseDirectory(m_outputDirectoryPath);
    // No result, or an empty path, means the choice was cancelled and nothing changes.
    if (!chosen || chosen->isEmpty())
        return;
    setOutputDirectoryPath(*chosen);
    persistSettings();
    setStatusLine(QStringLiteral("Output folder updated"));
}

void AppModel::setLaunchAtLogin(bool enabled)
{
    if (!m_deps.loginItemManager)
        return;
    try {
        m_deps.loginItemManager->setEnabled(enabled);
        // The shown flag changes only after the manager has accepted the change.
        setLaunchAtLoginValue(enabled);
    } catch (const AppError& error) {
        // On failure the flag is read back from the manager, so the toggle shows the real state.
        // Exceptions that are not AppError are not caught here.
        setLaunchAtLoginValue(m_deps.loginItemManager->isEnabled());
        setStatusLine(QStringLiteral("Cannot change launch at login: ") + error.description());
    }
}

// MARK: - Folders and web pages

void AppModel::openOnNextTurn(const QUrl& url)
{
    // Lets the tray panel close before the desktop switches to the opened window.
    auto opener = m_deps.workspaceOpener;
    // The opener is copied so the callback does not reach into the model's members. With the model
    // as context, Qt drops the call if the model is destroyed first; the zero delay runs it on the
    // next event-loop turn.
    QTimer::singleShot(0, this, [opener, url] {
        if (opener)
            opener->open(url);
    });
}

void AppModel::openExternalURLFromTray(const QUrl& url)
{
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Opening external URL from app model: ") + url.toString(QUrl::FullyEncoded) + QStringLiteral("."));
    openOnNextTurn(url);
}

void AppModel::openOutputDirectoryFromMenuBar()
{
    const QUrl url = QUrl::fromLocalFile(m_outputDirectoryPath);
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Opening output directory from tray: ") + url.toLocalFile());
    openOnNextTurn(url);
}

void AppModel::openLatestSessionDirectoryFromMenuBar()
{
    // The last saved session is preferred and the latest session is the fallback; with neither
    // set, nothing opens.
    const QString path = !m_latestSavedSessionDirectory.isEmpty() ? m_latestSavedSessionDirectory : m_latestSessionDirectory;
    if (path.isEmpty())
        return;
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Opening latest session directory from tray: ") + path);
    openOnNextTurn(QUrl::fromLocalFile(path));
}

namespace {

// Appends "help" to the base path, adding a slash first when needed. A base path of "/app" or
// "/app/" gives "/app/help", and an empty path gives "/help"; scheme, host and query are kept.
QUrl helpGuideURL(const QUrl& webBaseURL)
{
    QUrl url = webBaseURL;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + QStringLiteral("help"));
    return url;
}

} // namespace

void AppModel::openHelpGuide()
{
    const QUrl url = helpGuideURL(LocalServiceAddresses::resolved(m_configuration.webBaseURL));
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Opening help guide at ") + url.toString(QUrl::FullyEncoded));
    UsageReporting::record(QStringLiteral("help_guide_opened"), {{QStringLiteral("source"), QStringLiteral("panel")}});
    // Opened at once, unlike the tray variant below, which waits a turn so the panel can close
    // first.
    if (m_deps.workspaceOpener)
        m_deps.workspaceOpener->open(url);
}

void AppModel::openHelpGuideFromMenuBar()
{
    const QUrl url = helpGuideURL(LocalServiceAddresses::resolved(m_configuration.webBaseURL));
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Opening help guide from tray at ") + url.toString(QUrl::FullyEncoded));
    UsageReporting::record(QStringLiteral("help_guide_opened"), {{QStringLiteral("source"), QStringLiteral("tray")}});
    openExternalURLFromTray(url);
}

AuthCallbackOutcome AppModel::handleAuthCallback(const QString& address)
{
    return m_account->handleAuthCallback(address);
}

// MARK: - Seams of later flows

QCoro::Task<> AppModel::runStartupSessionTasks()
{
    // The model can be destroyed while a co_await is suspended, so self is checked after every
    // suspension and members are reached through it.
    QPointer<AppModel> self(this);
    // Without its service the sync and the pass could only fail; the status line says why.
    const std::optional<QString> serviceFailure = co_await ensureLocalServiceAnswers();
    if (!self || serviceFailure)
        co_return;
    co_await self->syncAccount(false);
    if (!self)
        co_return;
    co_await self->retryPendingUploads(true);
}

QCoro::Task<> AppModel::syncAccount(bool forceRefresh)
{
    return m_accountSync->syncAccount(forceRefresh);
}

QCoro::Task<> AppModel::retryPendingUploads(bool userInitiated)
{
    return m_uploads->retryPendingUploads(userInitiated);
}

void AppModel::schedulePendingPollingIfNeeded()
{
    m_uploads->schedulePendingPollingIfNeeded();
}

// MARK: - Setters

void AppModel::setIsRecording(bool value) { assign(m_isRecording, value, &AppModel::isRecordingChanged); }
void AppModel::setIsProcessing(bool value)
{
    // assign reports whether the value changed; only then are the derived values notified.
    if (assign(m_isProcessing, value, &AppModel::isProcessingChanged))
        notifyDerived();
}
void AppModel::setIsStartingRecording(bool value)
{
    if (assign(m_isStartingRecording, value, &AppModel::isStartingRecordingChanged))
        notifyDerived();
}
void AppModel::setStatusLine(const QString& value) { assign(m_statusLine, value, &AppModel::statusLineChanged); }
void AppModel::setOutputDirectoryPath(const QString& value) { assign(m_outputDirectoryPath, value, &AppModel::outputDirectoryPathChanged); }
void AppModel::setSelectedMicrophoneID(const QString& value) { assign(m_selectedMicrophoneID, value, &AppModel::selectedMicrophoneIDChanged); }
void AppModel::setAvailableMicrophones(const QList<MicrophoneDevice>& value) { assign(m_availableMicrophones, value, &AppModel::availableMicrophonesChanged); }
// Gains are clamped through AppSettings::clampedGain before the comparison, so an out-of-range
// value stores the nearest allowed one.
void AppModel::setMicGain(double value) { assign(m_micGain, AppSettings::clampedGain(value), &AppModel::micGainChanged); }
void AppModel::setSystemGain(double value) { assign(m_systemGain, AppSettings::clampedGain(value), &AppModel::systemGainChanged); }
void AppModel::setAutoLevelEnabled(bool value) { assign(m_autoLevelEnabled, value, &AppModel::autoLevelEnabledChanged); }
void AppModel::setTranscribeAfterRecording(bool value) { assign(m_transcribeAfterRecording, value, &AppModel::transcribeAfterRecordingChanged); }
void AppModel::setGenerateSummaryAfterTranscription(bool value) { assign(m_generateSummaryAfterTranscription, value, &AppModel::generateSummaryAfterTranscriptionChanged); }
void AppModel::setAskForCallDetailsAfterTranscription(bool value) { assign(m_askForCallDetailsAfterTranscription, value, &AppModel::askForCallDetailsAfterTranscriptionChanged); }
void AppModel::setKeepSeparateSourceAudioFiles(bool value) { assign(m_keepSeparateSourceAudioFiles, value, &AppModel::keepSeparateSourceAudioFilesChanged); }
void AppModel::setPreventSleepDuringRecording(bool value) { assign(m_preventSleepDuringRecording, value, &AppModel::preventSleepDuringRecordingChanged); }
void AppModel::setAutomaticallyCheckForUpdates(bool value)
{
    assign(m_automaticallyCheckForUpdates, value, &AppModel::automaticallyCheckForUpdatesChanged);
    // Settings are saved even when the value did not change, and turning the option on also starts
    // an update check right away.
    persistSettings();
    if (value)
        m_updates->performUpdateCheck(false);
}
void AppModel::setLevels(double mic, double system, double micEffective, double systemEffective)
{
    // Each of the four values is compared and signalled on its own, so only the ones that changed
    // emit.
    assign(m_micLevel, mic, &AppModel::micLevelChanged);
    assign(m_systemLevel, system, &AppModel::systemLevelChanged);
    assign(m_micEffectiveGain, micEffective, &AppModel::micEffectiveGainChanged);
    assign(m_systemEffectiveGain, systemEffective, &AppModel::systemEffectiveGainChanged);
}
void AppModel::setLaunchAtLoginValue(bool value) { assign(m_launchAtLogin, value, &AppModel::launchAtLoginChanged); }
void AppModel::setLatestSessionDirectory(const QString& value) { assign(m_latestSessionDirectory, value, &AppModel::latestSessionDirectoryChanged); }
void AppModel::setLatestSavedSessionDirectory(const QString& value) { assign(m_latestSavedSessionDirectory, value, &AppModel::latestSavedSessionDirectoryChanged); }
void AppModel::setLatestSavedSessionNotice(const QString& value) { assign(m_latestSavedSessionNotice, value, &AppModel::latestSavedSessionNoticeChanged); }
void AppModel::setRecordingStartedAt(const QDateTime& value)
{
    // QDateTime compares instants; an invalid one stands for "none".
    if (m_recordingStartedAt.isValid() == value.isValid() && (!value.isValid() || m_recordingStartedAt == value))
        return;
    // For example, invalid to invalid returns early, while invalid to valid, or one valid instant
    // to a different one, stores the value and emits.
    m_recordingStartedAt = value;
    emit recordingStartedAtChanged();
}

void AppModel::setActionOverlayPrompt(std::optional<ActionOverlayPrompt> prompt)
{
    // Two empty optionals are equal, so clearing an absent prompt emits nothing; present prompts
    // compare by kind and payload.
    if (m_actionOverlayPrompt == prompt)
        return;
    m_actionOverlayPrompt = std::move(prompt);
    emit actionOverlayPromptChanged();
    // The presenter learns only whether a prompt is shown, not which one.
    if (m_deps.reminderPresenter)
        m_deps.reminderPresenter->update(m_actionOverlayPrompt.has_value());
}

void AppModel::handleActionOverlayPrimaryAction()
{
    if (!m_actionOverlayPrompt)
        return;
    // The start reminder's action starts recording; every other kind opens the session folder held
    // in payload and then clears the prompt.
    if (m_actionOverlayPrompt->kind == ActionOverlayPrompt::Kind::StartRecording) {
        // The monitoring switch that follows the start removes the prompt.
        toggleRecording();
        return;
    }
    openSessionDirectory(m_actionOverlayPrompt->payload);
    setActionOverlayPrompt(std::nullopt);
}

void AppModel::handleActionOverlaySecondaryAction()
{
    if (!m_actionOverlayPrompt)
        return;
    // Dismissing the start reminder goes through the reminder controller; other prompts are
    // cleared here directly.
    if (m_actionOverlayPrompt->kind == ActionOverlayPrompt::Kind::StartRecording)
        m_reminders->dismissReminder();
    else
        setActionOverlayPrompt(std::nullopt);
}

} // namespace kestrova
