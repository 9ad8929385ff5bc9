#pragma once

#include "model/updates/UpdateAlertPresenters.h"

#include <QHash>
#include <QObject>
#include <memory>

namespace kestrova {

class DesktopNotifications;

// Without a display: a log line, and a desktop notification when a
// notification service runs, with a "Download Update" button when the service
// shows buttons. Answers `notNow` at once; a later press of the button
// arrives through onDownloadRequested.
class HeadlessAppUpdateAlertPresenter : public QObject, public AppUpdateAlertPresenting {
    Q_OBJECT
public:
    explicit HeadlessAppUpdateAlertPresenter(std::shared_ptr<DesktopNotifications> notifications);
    QCoro::Task<AppUpdateAlertAction> presentUpdateAvailable(QString appDisplayName, AppReleaseVersion version) override;

    static constexpr const char* downloadActionKey = "download";

private:
    void onActionInvoked(uint id, const QString& actionKey);

    std::shared_ptr<DesktopNotifications> m_notifications;
    QHash<uint, AppReleaseVersion> m_shown;
};

} // namespace kestrova
