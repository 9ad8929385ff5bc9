#pragma once

#include "foundation/AppConfiguration.h"
#include "model/updates/AppUpdateAlertPresenting.h"
#include "services/AppUpdateServing.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// Update check, alert and download. At most one check and one download run
// at a time; every outcome ends in `appUpdateMessage` (user-initiated checks
// and downloads) and one log line.
class UpdateFlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isCheckingForUpdates READ isCheckingForUpdates NOTIFY isCheckingForUpdatesChanged)
    Q_PROPERTY(bool isDownloadingAppUpdate READ isDownloadingAppUpdate NOTIFY isDownloadingAppUpdateChanged)
    Q_PROPERTY(QString appUpdateMessage READ appUpdateMessage NOTIFY appUpdateMessageChanged)
    Q_PROPERTY(QString availableAppUpdateVersion READ availableAppUpdateVersion NOTIFY availableAppUpdateChanged)
    // "New version available: <version>", empty without a release.
    Q_PROPERTY(QString appUpdateAvailabilityText READ appUpdateAvailabilityText NOTIFY availableAppUpdateChanged)
    Q_PROPERTY(bool canDownloadAvailableUpdate READ canDownloadAvailableUpdate NOTIFY canDownloadAvailableUpdateChanged)

public:
    struct Dependencies {
        std::shared_ptr<AppUpdateServing> service;
        std::shared_ptr<AppUpdateAlertPresenting> alertPresenter;
        std::shared_ptr<FilePresenting> filePresenter;
        // Whether the application is in front; a pending alert waits until it is.
        std::function<bool()> isApplicationActive;
    };

    UpdateFlow(AppConfiguration configuration, Dependencies dependencies, QObject* parent = nullptr);

    bool isCheckingForUpdates() const { return m_isCheckingForUpdates; }
    bool isDownloadingAppUpdate() const { return m_isDownloadingAppUpdate; }
    QString appUpdateMessage() const { return m_appUpdateMessage; }
    const std::optional<AppUpdateRelease>& availableAppUpdate() const { return m_availableAppUpdate; }
    QString availableAppUpdateVersion() const;
    QString appUpdateAvailabilityText() const;
    bool canDownloadAvailableUpdate() const { return m_availableAppUpdate && !m_isDownloadingAppUpdate; }
    const std::optional<AppReleaseVersion>& presentedUpdateAlertVersion() const { return m_presentedUpdateAlertVersion; }
    // The last finished check ended in an error (for the command line).
    bool lastCheckFailed() const { return m_lastCheckFailed; }

    // The settings window's buttons; each starts its flow and returns.
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void downloadAvailableUpdate();

    QCoro::Task<> performUpdateCheck(bool userInitiated);
    // Shows the alert for a release found earlier, once per version, when the
    // application is in front.
    QCoro::Task<> presentPendingUpdateAlertIfNeeded();
    QCoro::Task<> presentAvailableUpdateAlert(AppUpdateRelease release, bool forcePresentation);
    QCoro::Task<> downloadUpdate(AppUpdateRelease release);

    // After a successful download: where the file is and what the person replaces with it.
    static QString downloadedMessage(const QString& appDisplayName);

signals:
    void isCheckingForUpdatesChanged();
    void isDownloadingAppUpdateChanged();
    void appUpdateMessageChanged();
    void availableAppUpdateChanged();
    void canDownloadAvailableUpdateChanged();

private:
    void setIsCheckingForUpdates(bool value);
    void setIsDownloadingAppUpdate(bool value);
    void setAppUpdateMessage(const QString& value);
    void setAvailableAppUpdate(std::optional<AppUpdateRelease> value);

    AppConfiguration m_configuration;
    Dependencies m_deps;
    bool m_isCheckingForUpdates = false;
    bool m_isDownloadingAppUpdate = false;
    QString m_appUpdateMessage;
    std::optional<AppUpdateRelease> m_availableAppUpdate;
    std::optional<AppReleaseVersion> m_presentedUpdateAlertVersion;
    bool m_lastCheckFailed = false;
};

} // namespace kestrova
