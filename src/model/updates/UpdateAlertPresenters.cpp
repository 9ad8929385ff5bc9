/*
 * Builds the update alert's texts and shows them in a message box whose answer the coroutine
 * awaits without blocking the event loop.
 */
#include "model/updates/UpdateAlertPresenters.h"

#include "foundation/AppLogger.h"

#include <QAbstractButton>
#include <QCoro/QCoroSignal>
#include <QMessageBox>
#include <QPointer>

namespace kestrova {

AlertTexts appUpdateAlertTexts(const QString& appDisplayName, const AppReleaseVersion& version)
{
    // For display name "Kestrova" and version "2.1", the first two lines read "A new version of
    // Kestrova is available." and "Version 2.1 is ready to download."
    return AlertTexts{
        QStringLiteral("A new version of ") + appDisplayName + QStringLiteral(" is available."),
        QStringLiteral("Version ") + version.version + QStringLiteral(" is ready to download."),
        QStringLiteral("Download Update"),
        QStringLiteral("Not Now"),
    };
}

QCoro::Task<AppUpdateAlertAction> SystemAppUpdateAlertPresenter::presentUpdateAvailable(
    QString appDisplayName, AppReleaseVersion version)
{
    QPointer<QMessageBox> box = makeAlertBox(appUpdateAlertTexts(appDisplayName, version));
    box->setIcon(QMessageBox::Information);
    // Taken before showing; value(0) is null when the box has no buttons, and the answer is then
    // notNow.
    QAbstractButton* first = box->buttons().value(0);
    // A tray application is rarely the active one; bring the alert to the front.
    box->open();
    box->raise();
    box->activateWindow();
    co_await qCoro(box.data(), &QMessageBox::finished);
    // The box may have been deleted during the wait; a null box, the second button, Escape or
    // closing all answer notNow.
    const bool download = box && first && box->clickedButton() == first;
    if (box)
        box->deleteLater();
    co_return download ? AppUpdateAlertAction::download : AppUpdateAlertAction::notNow;
}

} // namespace kestrova
