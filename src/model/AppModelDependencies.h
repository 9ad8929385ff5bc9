#pragma once

#include "model/reminders/MeetingApplicationFinding.h"
#include "foundation/Clock.h"
#include "foundation/SessionStores.h"
#include "foundation/SettingsStore.h"
#include "model/LocalServiceStarting.h"
#include "model/ModelCollaborators.h"
#include "model/PendingUploadStore.h"
#include "model/uploads/NetworkPathMonitoring.h"
#include "notes/MeetingNotePrompting.h"
#include "model/updates/AppUpdateAlertPresenting.h"
#include "model/updates/SupportEmailOpening.h"
#include "platform/linux/LoginItemManager.h"
#include "platform/linux/MicrophoneDevice.h"
#include "platform/linux/RecordingAlerts.h"
#include "platform/linux/RecordingSleepPreventer.h"
#include "recording/RecordingCoordinating.h"
#include "services/AppUpdateServing.h"
#include "services/BackendServing.h"
#include "services/SupabaseAuthServing.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QList>
#include <QMetaObject>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// Everything the model talks to. The application entry installs the real
// implementations; tests hand in their own.
struct AppModelDependencies {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SettingsStore> settingsStore;
    std::shared_ptr<RecordingCoordinating> recordingCoordinator;
    std::shared_ptr<AuthSessionStoring> authSessionStore;
    std::shared_ptr<PendingAuthSessionExchangeStoring> pendingAuthSessionExchangeStore;
    // The three network clients share one QNetworkAccessManager (kept alive here).
    std::shared_ptr<QNetworkAccessManager> networkSession;
    std::shared_ptr<SupabaseAuthServing> authClient;
    std::shared_ptr<BackendServing> backendClient;
    std::shared_ptr<AppUpdateServing> appUpdateService;
    // The local backend, when the configuration points at it; none for any other service.
    std::shared_ptr<LocalServiceStarting> localService;
    std::shared_ptr<AppUpdateAlertPresenting> appUpdateAlertPresenter;
    std::shared_ptr<FilePresenting> filePresenter;
    std::shared_ptr<SupportEmailOpening> supportEmailOpener;
    std::function<SupportMailApplicationContext()> defaultMailApplicationProvider;
    // Whether the application is in front (a pending update alert waits for it).
    std::function<bool()> isApplicationActive;
    std::shared_ptr<PendingUploadStoring> pendingUploadStore;
    // Call details before a summary; without one the pipeline answers as if skipped.
    std::shared_ptr<MeetingNotePrompting> meetingNotePrompter;
    // Network reports; without one the network counts as available.
    std::shared_ptr<NetworkPathMonitoring> networkMonitor;
    // Shortened by tests and benches; five seconds otherwise.
    std::optional<std::chrono::milliseconds> uploadPollingInterval;
    std::shared_ptr<AudioActivityMonitoring> audioActivityMonitor;
    // Which meeting application is around, for the call reminder; none: no reminders.
    std::shared_ptr<MeetingApplicationFinding> meetingAppFinder;
    std::shared_ptr<ScreenRecordingPermissionAlertPresenting> screenRecordingPermissionAlertPresenter;
    std::shared_ptr<RecordingConsentNoticeAlertPresenting> recordingConsentNoticeAlertPresenter;
    std::shared_ptr<RecordingSleepPreventing> recordingSleepPreventer;
    std::shared_ptr<WorkspaceOpening> workspaceOpener;
    std::shared_ptr<MenuBarWindowDismissing> menuBarWindowDismisser;
    std::shared_ptr<OutputDirectoryChoosing> outputDirectoryChooser;
    std::shared_ptr<LoginItemManager> loginItemManager;
    // Installed at the end of start-up; the overlay panel arrives with the tray interface.
    std::shared_ptr<ReminderPresenting> reminderPresenter;
    // The interface's sign-in announcement; when set, the one the account sync shows.
    std::shared_ptr<AuthSuccessPresenting> authSuccessPresenter;
    // Without it: builds the sign-in announcement's presenter when it is first needed.
    std::function<std::shared_ptr<AuthSuccessPresenting>()> makeAuthSuccessPresenter;

    // Nothing when the list could not be read (no sound server yet, or it is
    // restarting), as opposed to an empty list that was read.
    std::function<std::optional<QList<MicrophoneDevice>>()> microphoneDiscovery;
    // Calls `onChange` on the main thread whenever a microphone appears or goes
    // away; returns the connections the model removes at teardown.
    std::function<QList<QMetaObject::Connection>(QObject* context, std::function<void()> onChange)>
        observeAudioDeviceChanges;
    std::function<QCoro::Task<bool>()> ensureMicrophonePermission;
    std::function<QCoro::Task<bool>()> ensureScreenRecordingPermission;
};

} // namespace kestrova
