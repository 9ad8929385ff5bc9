/*
 * Assembles the production set of AppModelDependencies: stores, clients, monitors, platform
 * services and presenters, mostly as shared pointers. Some members start work here rather than
 * when the model starts, namely the prefetches of the stored session and the microphones, and the
 * meeting application finder. The interactive flag only chooses between system presenters and the
 * headless ones defined here, which decline without asking anyone.
 * makeNotifyingAuthSuccessPresenter supplies the sign-in announcement used by the headless app.
 */
#include "app/DefaultDependencies.h"

#include "detection/SystemAudioActivityMonitor.h"
#include "detection/SystemMeetingApplicationFinder.h"
#include "app/HeadlessAccountNotices.h"
#include "app/LocalBackend.h"
#include "app/StartupPrefetch.h"
#include "foundation/AppLogger.h"
#include "platform/linux/DesktopNotifications.h"
#include "model/SystemWorkspaceOpener.h"
#include "model/uploads/NetworkInformationMonitor.h"
#include "notes/HeadlessMeetingNotePrompter.h"
#include "model/updates/HeadlessUpdateAlertPresenter.h"
#include "model/updates/UpdateAlertPresenters.h"
#include "platform/linux/DesktopNotifications.h"
#include "platform/linux/Permissions.h"
#include "recording/RecordingCoordinator.h"
#include "services/AppUpdateService.h"
#include "services/BackendClient.h"
#include "services/SupabaseAuthClient.h"
#include "recording/capture/DefaultRecorderFactory.h"

#include <QCoreApplication>

namespace kestrova {

namespace {

// Without a display the consent notice cannot be asked; the start is then
// declined as if the notice had been dismissed, and the log says why.
class HeadlessRecordingConsentNoticeAlertPresenter : public RecordingConsentNoticeAlertPresenting {
public:
    // The notice text is ignored; every call logs the warning and answers cancel.
    QCoro::Task<RecordingConsentNoticeAlertAction> presentRecordingConsentNotice(QString) override
    {
        AppLogger::warn(AppLogger::Category::Ui,
            QStringLiteral("The recording consent notice needs a display; start Kestrova with a desktop once to accept it."));
        co_return RecordingConsentNoticeAlertAction::cancel;
    }
};

// Answers cancel at once for every request, with no log line and no prompt.
class HeadlessScreenRecordingPermissionAlertPresenter : public ScreenRecordingPermissionAlertPresenting {
public:
    QCoro::Task<ScreenRecordingPermissionAlertAction> presentScreenRecordingAccessRequired(QString) override
    {
        co_return ScreenRecordingPermissionAlertAction::cancel;
    }
};

} // namespace

AppModelDependencies makeDefaultAppModelDependencies(const AppConfiguration& configuration, bool interactive)
{
    AppModelDependencies deps;
    // This one system clock is passed on to the auth client, the upload queue store and the audio
    // activity monitor below, so they read the same time source.
    deps.clock = Clock::system();
    deps.settingsStore = std::make_shared<SettingsStore>(configuration);
    deps.recordingCoordinator = std::make_shared<RecordingCoordinator>(defaultRecorderFactory());
    // The two slow reads of start-up (the Secret Service, the sound server)
    // start now on workers; the model's start-up takes their results.
    deps.authSessionStore = std::make_shared<PrefetchedAuthSessionStore>(
        std::make_shared<AuthSessionStore>(KeychainStore(configuration.keychainService)));
    // The first callback lists microphones from the sound server and the second runs the full
    // discovery; which result the model takes is decided inside prefetchedMicrophoneDiscovery.
    deps.microphoneDiscovery = prefetchedMicrophoneDiscovery([] { return listMicrophonesFromServer(); },
        [] { return discoverMicrophones(); },
        // The device monitor starts with the first discovery, as discoverMicrophones() starts it.
        [] { AudioDeviceMonitor::shared(); });
    deps.pendingAuthSessionExchangeStore =
        std::make_shared<PendingAuthSessionExchangeStore>(KeychainStore(configuration.keychainService));
    // One network manager serves the auth, backend and update clients. They get its raw pointer,
    // so it has to live at least as long as they do, which deps holding it as a shared pointer
    // ensures while deps exists.
    deps.networkSession = std::make_shared<QNetworkAccessManager>();
    deps.authClient = std::make_shared<SupabaseAuthClient>(configuration, deps.networkSession.get(), deps.clock);
    deps.backendClient = std::make_shared<BackendClient>(configuration, deps.networkSession.get());
    deps.appUpdateService = std::make_shared<AppUpdateService>(deps.networkSession.get());
    // The loopback default service is the local backend, started here when nothing answers.
    if (auto local = localBackendOptions(configuration, QCoreApplication::applicationDirPath()))
        deps.localService = std::make_shared<LocalBackend>(std::move(*local));
    deps.pendingUploadStore = std::make_shared<PendingUploadStore>(configuration.appSupportDirectory(), deps.clock);
    // The call-details dialog comes with the desktop interface; until then (and
    // always without a display) the pipeline goes on without details.
    deps.meetingNotePrompter = std::make_shared<HeadlessMeetingNotePrompter>();
    deps.networkMonitor = std::make_shared<NetworkInformationMonitor>();
    // Only a positive value overrides the polling interval; unset, zero or non-numeric values
    // leave the default in deps.
    if (const int interval = qEnvironmentVariableIntValue("KESTROVA_UPLOAD_POLLING_INTERVAL_MS"); interval > 0)
        deps.uploadPollingInterval = std::chrono::milliseconds(interval);
    deps.audioActivityMonitor = std::make_shared<AudioActivityMonitor>(
        std::make_shared<SystemAudioActivityMonitor>(0.015f, 2.5, 1.5, deps.clock));
    auto meetingAppFinder = std::make_shared<SystemMeetingApplicationFinder>(SystemMeetingApplicationFinder::Options{});
    // The finder is started before it is stored, so it is already running when the model receives
    // it.
    meetingAppFinder->start();
    deps.meetingAppFinder = meetingAppFinder;
    // Without interactivity, update alerts become desktop notifications. They go through their own
    // notifications object, separate from the one made for sign-in below.
    if (interactive) {
        deps.screenRecordingPermissionAlertPresenter = std::make_shared<SystemScreenRecordingPermissionAlertPresenter>();
        deps.recordingConsentNoticeAlertPresenter = std::make_shared<SystemRecordingConsentNoticeAlertPresenter>();
        deps.appUpdateAlertPresenter = std::make_shared<SystemAppUpdateAlertPresenter>();
    } else {
        deps.screenRecordingPermissionAlertPresenter = std::make_shared<HeadlessScreenRecordingPermissionAlertPresenter>();
        deps.recordingConsentNoticeAlertPresenter = std::make_shared<HeadlessRecordingConsentNoticeAlertPresenter>();
        deps.appUpdateAlertPresenter =
            std::make_shared<HeadlessAppUpdateAlertPresenter>(std::make_shared<DesktopNotifications>());
    }
    // The sleep preventer and the login item both carry the configured display name.
    auto sleepPreventer = std::make_shared<ProcessInfoRecordingSleepPreventer>();
    sleepPreventer->applicationName = configuration.appDisplayName;
    deps.recordingSleepPreventer = sleepPreventer;
    deps.workspaceOpener = std::make_shared<SystemWorkspaceOpener>();
    // The menu bar dismisser is a no-op, as is the reminder presenter set below.
    deps.menuBarWindowDismisser = std::make_shared<NoopMenuBarWindowDismisser>();
    deps.outputDirectoryChooser = std::make_shared<SystemOutputDirectoryChooser>();
    auto loginItem = std::make_shared<LoginItemManager>();
    loginItem->displayName = configuration.appDisplayName;
    deps.loginItemManager = loginItem;
    deps.reminderPresenter = std::make_shared<NoopReminderPresenter>();
    // Without the desktop interface's panel (the headless app), the sign-in
    // announcement is a log line and a desktop notification.
    auto notifications = std::make_shared<DesktopNotifications>();
    notifications->setApplicationName(configuration.appDisplayName);
    deps.makeAuthSuccessPresenter = makeNotifyingAuthSuccessPresenter(configuration.appDisplayName, notifications);
    // Each call starts the shared device monitor and connects both its connected and disconnected
    // signals to onChange, with context as receiver, so the connections end when context is
    // destroyed. The returned connections let the caller drop them sooner.
    deps.observeAudioDeviceChanges = [](QObject* context, std::function<void()> onChange) {
        AudioDeviceMonitor& monitor = AudioDeviceMonitor::shared();
        monitor.start();
        return QList<QMetaObject::Connection>{
            QObject::connect(&monitor, &AudioDeviceMonitor::microphoneConnected, context, [onChange] { onChange(); }),
            QObject::connect(&monitor, &AudioDeviceMonitor::microphoneDisconnected, context, [onChange] { onChange(); }),
        };
    };
    // Both permission checks are deferred: nothing is asked until the model calls these.
    deps.ensureMicrophonePermission = [] { return Permissions::ensureMicrophonePermission(); };
    deps.ensureScreenRecordingPermission = [] { return Permissions::ensureScreenRecordingPermission(); };
    return deps;
}

std::function<std::shared_ptr<AuthSuccessPresenting>()> makeNotifyingAuthSuccessPresenter(
    const QString& appDisplayName, std::shared_ptr<DesktopNotifications> notifications)
{
    // Returns a factory, not a presenter: each call builds a new HeadlessAuthSuccessPresenter, all
    // sharing the one notifications object. The id returned by notify is the one later passed to
    // close.
    return [name = appDisplayName, notifications]() -> std::shared_ptr<AuthSuccessPresenting> {
        return std::make_shared<HeadlessAuthSuccessPresenter>(name,
            [notifications](const QString& summary, const QString& body) { return notifications->notify(summary, body); },
            [notifications](uint id) { notifications->close(id); });
    };
}

} // namespace kestrova
