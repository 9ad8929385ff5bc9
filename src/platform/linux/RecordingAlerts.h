#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class QMessageBox;

namespace kestrova {

enum class RecordingConsentNoticeAlertAction { agreeAndStartRecording, cancel };
enum class ScreenRecordingPermissionAlertAction { openSettings, cancel };

class RecordingConsentNoticeAlertPresenting {
public:
    virtual ~RecordingConsentNoticeAlertPresenting() = default;
    virtual QCoro::Task<RecordingConsentNoticeAlertAction> presentRecordingConsentNotice(QString appDisplayName) = 0;
};

class ScreenRecordingPermissionAlertPresenting {
public:
    virtual ~ScreenRecordingPermissionAlertPresenting() = default;
    virtual QCoro::Task<ScreenRecordingPermissionAlertAction> presentScreenRecordingAccessRequired(QString appDisplayName) = 0;
};

// The texts of the two alerts, shared by the dialogs and their tests.
struct AlertTexts {
    QString message;
    QString informativeText;
    QString firstButton;
    QString secondButton;
};
AlertTexts recordingConsentNoticeTexts(const QString& appDisplayName);
AlertTexts screenRecordingAccessTexts(const QString& appDisplayName);

// Builds the warning-style box for `texts` (first button is the default).
// Exposed so an offscreen check can look at it without running it.
QMessageBox* makeAlertBox(const AlertTexts& texts);

// Window-modal Qt dialogs; the answer is the first button or anything else
// (second button, Escape, closing the window).
class SystemRecordingConsentNoticeAlertPresenter : public RecordingConsentNoticeAlertPresenting {
public:
    QCoro::Task<RecordingConsentNoticeAlertAction> presentRecordingConsentNotice(QString appDisplayName) override;
};

class SystemScreenRecordingPermissionAlertPresenter : public ScreenRecordingPermissionAlertPresenting {
public:
    QCoro::Task<ScreenRecordingPermissionAlertAction> presentScreenRecordingAccessRequired(QString appDisplayName) override;
};

} // namespace kestrova
