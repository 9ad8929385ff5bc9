#pragma once

#include "model/updates/AppUpdateAlertPresenting.h"
#include "platform/linux/RecordingAlerts.h"


namespace kestrova {

// "A new version of <name> is available." / "Version <v> is ready to download."
// with "Download Update" (default) and "Not Now".
AlertTexts appUpdateAlertTexts(const QString& appDisplayName, const AppReleaseVersion& version);

// A modal dialog brought to the front; the first button answers `download`,
// anything else (second button, Escape, closing) `notNow`.
class SystemAppUpdateAlertPresenter : public AppUpdateAlertPresenting {
public:
    QCoro::Task<AppUpdateAlertAction> presentUpdateAvailable(QString appDisplayName, AppReleaseVersion version) override;
};

} // namespace kestrova
