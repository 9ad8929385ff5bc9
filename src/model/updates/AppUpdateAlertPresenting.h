#pragma once

#include "services/AppReleaseVersion.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

namespace kestrova {

// The user's answer to the update alert.
enum class AppUpdateAlertAction { download, notNow };

// Tells the user a newer version exists and returns the answer.
class AppUpdateAlertPresenting {
public:
    virtual ~AppUpdateAlertPresenting() = default;
    virtual QCoro::Task<AppUpdateAlertAction> presentUpdateAvailable(QString appDisplayName, AppReleaseVersion version) = 0;

    // A presenter that cannot wait for the answer (a desktop notification
    // answers `notNow` at once) reports a later "Download Update" here.
    std::function<void(const AppReleaseVersion& version)> onDownloadRequested;
};

// Answers "Not Now" without showing anything.
class NoopAppUpdateAlertPresenter : public AppUpdateAlertPresenting {
public:
    QCoro::Task<AppUpdateAlertAction> presentUpdateAvailable(QString, AppReleaseVersion) override
    {
        co_return AppUpdateAlertAction::notNow;
    }
};

// Shows files to the user: a downloaded update, the log to attach by hand.
class FilePresenting {
public:
    virtual ~FilePresenting() = default;
    // Opens the file with its default handler, or shows it in its folder when
    // its type has none.
    virtual void openFile(const QString& path) = 0;
    // Opens the file's folder with the file selected where the file manager can.
    virtual void showInFolder(const QString& path) = 0;
};

} // namespace kestrova
