#include "platform/linux/RecordingAlerts.h"

#include "common/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

TEST(RecordingAlertTexts, NameTheApplicationWhereItBelongs)
{
    const AlertTexts consent = recordingConsentNoticeTexts(QStringLiteral("Kestrova"));
    EXPECT_EQ(consent.message, QStringLiteral("Before you record with Kestrova"));
    EXPECT_EQ(consent.informativeText,
              QStringLiteral("Make sure you have given any notice and obtained any consent required by applicable law "
                             "from everyone involved before recording. By selecting Agree and Start Recording, you "
                             "confirm this for this recording and future recordings you make with Kestrova on this Mac."));
    EXPECT_EQ(consent.firstButton, QStringLiteral("Agree and Start Recording"));
    EXPECT_EQ(consent.secondButton, QStringLiteral("Cancel"));

    const AlertTexts access = screenRecordingAccessTexts(QStringLiteral("Kestrova Beta"));
    EXPECT_EQ(access.message, QStringLiteral("Screen Recording access is required."));
    EXPECT_EQ(access.informativeText,
              QStringLiteral("Kestrova Beta needs Screen Recording access to capture system audio. Open System "
                             "Settings, allow access for Kestrova Beta, then fully quit and reopen the app."));
    EXPECT_EQ(access.firstButton, QStringLiteral("Open Settings"));
    EXPECT_EQ(access.secondButton, QStringLiteral("Cancel"));
}

// Answers the next alert that appears, offscreen, the way a person would.
enum class Answer { firstButton, secondButton, escape };
void answerNextAlert(Answer answer)
{
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        if (answer == Answer::escape)
            box->reject();
        else
            box->buttons().value(answer == Answer::firstButton ? 0 : 1)->click();
    });
    poll->start(10);
}

TEST(RecordingAlerts, ReturnTheFirstButtonOrElse)
{
    const struct {
        Answer answer;
        RecordingConsentNoticeAlertAction consent;
        ScreenRecordingPermissionAlertAction access;
    } cases[] = {
        {Answer::firstButton, RecordingConsentNoticeAlertAction::agreeAndStartRecording,
         ScreenRecordingPermissionAlertAction::openSettings},
        {Answer::secondButton, RecordingConsentNoticeAlertAction::cancel, ScreenRecordingPermissionAlertAction::cancel},
        {Answer::escape, RecordingConsentNoticeAlertAction::cancel, ScreenRecordingPermissionAlertAction::cancel},
    };
    SystemRecordingConsentNoticeAlertPresenter consentPresenter;
    SystemScreenRecordingPermissionAlertPresenter accessPresenter;
    for (const auto& c : cases) {
        answerNextAlert(c.answer);
        EXPECT_EQ(test::runTask(consentPresenter.presentRecordingConsentNotice(QStringLiteral("Kestrova"))), c.consent)
            << int(c.answer);
        answerNextAlert(c.answer);
        EXPECT_EQ(test::runTask(accessPresenter.presentScreenRecordingAccessRequired(QStringLiteral("Kestrova"))), c.access)
            << int(c.answer);
    }
}

TEST(RecordingAlerts, BoxIsAWarningWithTheFirstButtonAsDefault)
{
    std::unique_ptr<QMessageBox> box(makeAlertBox(recordingConsentNoticeTexts(QStringLiteral("Kestrova"))));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Agree and Start Recording"));
    EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
}

} // namespace
