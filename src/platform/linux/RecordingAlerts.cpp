/*
 * Builds and shows the two warning alerts the recording flow needs: the consent notice shown
 * before recording, and the request for Screen Recording access. The text builders fill an
 * AlertTexts, and makeAlertBox turns it into a QMessageBox whose first button accepts and whose
 * second rejects. runAlert opens that box without blocking and awaits its finished signal. Each
 * presenter awaits runAlert and maps its boolean onto its own action enum, so only the first
 * button gives the positive action.
 */
#include "platform/linux/RecordingAlerts.h"

#include <QCoro/QCoroSignal>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace kestrova {

// The first button's label must match the button that the informative text names, since the text
// tells the user what selecting it confirms.
AlertTexts recordingConsentNoticeTexts(const QString& appDisplayName)
{
    return AlertTexts{
        QStringLiteral("Before you record with ") + appDisplayName,
        QStringLiteral("Make sure you have given any notice and obtained any consent required by applicable law from "
                       "everyone involved before recording. By selecting Agree and Start Recording, you confirm this for "
                       "this recording and future recordings you make with ")
            + appDisplayName + QStringLiteral(" on this computer."),
        QStringLiteral("Agree and Start Recording"),
        QStringLiteral("Cancel"),
    };
}

AlertTexts screenRecordingAccessTexts(const QString& appDisplayName)
{
    return AlertTexts{
        QStringLiteral("Screen Recording access is required."),
        appDisplayName
            + QStringLiteral(" needs Screen Recording access to capture system audio. Open System Settings, allow access "
                             "for ")
            + appDisplayName + QStringLiteral(", then fully quit and reopen the app."),
        QStringLiteral("Open Settings"),
        QStringLiteral("Cancel"),
    };
}

QMessageBox* makeAlertBox(const AlertTexts& texts)
{
    auto* box = new QMessageBox();
    box->setIcon(QMessageBox::Warning);
    box->setText(texts.message);
    box->setInformativeText(texts.informativeText);
    QPushButton* first = box->addButton(texts.firstButton, QMessageBox::AcceptRole);
    QPushButton* second = box->addButton(texts.secondButton, QMessageBox::RejectRole);
    box->setDefaultButton(first);
    box->setEscapeButton(second);
    // While the box is open, no other window of the application takes input.
    box->setWindowModality(Qt::ApplicationModal);
    // Deletion on close is turned off so the box still exists after finished fires; runAlert reads
    // clickedButton first and then deletes the box itself with deleteLater.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    return box;
}

namespace {

// Shows the box in front (a tray application is usually not the active one)
// and waits without a nested event loop; true when the first button was chosen.
QCoro::Task<bool> runAlert(AlertTexts texts)
{
    // A QPointer becomes null if the box is destroyed while the coroutine is suspended, and the
    // checks after the await rely on that.
    QPointer<QMessageBox> box = makeAlertBox(texts);
    // The box lists its buttons in the platform's layout order, not as added.
    QAbstractButton* first = box->defaultButton();
    box->open();
    box->raise();
    box->activateWindow();
    co_await qCoro(box.data(), &QMessageBox::finished);
    // Any way of closing other than clicking the saved first button gives false, including when
    // the box or that button is gone.
    const bool chosen = box && first && box->clickedButton() == first;
    if (box)
        box->deleteLater();
    co_return chosen;
}

} // namespace

QCoro::Task<RecordingConsentNoticeAlertAction>
SystemRecordingConsentNoticeAlertPresenter::presentRecordingConsentNotice(QString appDisplayName)
{
    const bool agreed = co_await runAlert(recordingConsentNoticeTexts(appDisplayName));
    co_return agreed ? RecordingConsentNoticeAlertAction::agreeAndStartRecording : RecordingConsentNoticeAlertAction::cancel;
}

QCoro::Task<ScreenRecordingPermissionAlertAction>
SystemScreenRecordingPermissionAlertPresenter::presentScreenRecordingAccessRequired(QString appDisplayName)
{
    const bool open = co_await runAlert(screenRecordingAccessTexts(appDisplayName));
    co_return open ? ScreenRecordingPermissionAlertAction::openSettings : ScreenRecordingPermissionAlertAction::cancel;
}

} // namespace kestrova
