/*
 * Tests the alert texts, the message box built from them, and the two presenters that show a box
 * and turn the clicked button into an action. answerNextAlert arms a 10 ms poll before each
 * presenter call. The poll waits for the active modal QMessageBox, records its buttons, then
 * clicks by text or rejects. Buttons are checked as sorted sets, so only their texts matter, never
 * their order.
 */
#include "platform/linux/RecordingAlerts.h"

#include "common/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace kestrova;

namespace {

TEST(RecordingAlertTexts, NameTheApplicationWhereItBelongs)
{
    // The name passed in appears in the title and again in the last sentence of the informative
    // text.
    const AlertTexts consent = recordingConsentNoticeTexts(QStringLiteral("Kestrova"));
    EXPECT_EQ(consent.message, QStringLiteral("Before you record with Kestrova"));
    EXPECT_EQ(consent.informativeText,
              QStringLiteral("Make sure you have given any notice and obtained any consent required by applicable law "
                             "from everyone involved before recording. By selecting Agree and Start Recording, you "
                             "confirm this for this recording and future recordings you make with Kestrova on this computer."));
    EXPECT_EQ(consent.firstButton, QStringLiteral("Agree and Start Recording"));
    EXPECT_EQ(consent.secondButton, QStringLiteral("Cancel"));

    // Every place the access texts name the app uses the whole name given, suffix included.
    const AlertTexts access = screenRecordingAccessTexts(QStringLiteral("Kestrova Beta"));
    EXPECT_EQ(access.message, QStringLiteral("Screen Recording access is required."));
    EXPECT_EQ(access.informativeText,
              QStringLiteral("Kestrova Beta needs Screen Recording access to capture system audio. Open System "
                             "Settings, allow access for Kestrova Beta, then fully quit and reopen the app."));
    EXPECT_EQ(access.firstButton, QStringLiteral("Open Settings"));
    EXPECT_EQ(access.secondButton, QStringLiteral("Cancel"));
}

// Answers the next alert that appears, offscreen, the way a person would: by the
// text on the button (empty: Escape), never by its place in the code's list.
// `shown` receives the texts of the buttons the box offered.
void answerNextAlert(const QString& buttonText, std::shared_ptr<QStringList> shown)
{
    // The timer has no parent and is freed by its own deleteLater once it finds a box; if no box
    // ever shows, it keeps polling.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, buttonText, shown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks that fire before the box is up find nothing and just return, so polling goes on.
        if (!box || !box->isVisible())
            return;
        // Stopping first keeps a later tick from answering the next box, which the second call in
        // each case opens.
        poll->stop();
        poll->deleteLater();
        QAbstractButton* chosen = nullptr;
        // Every button's text is recorded, even after a match, so the test can compare the whole
        // set the box offered.
        for (QAbstractButton* button : box->buttons()) {
            *shown << button->text();
            if (button->text() == buttonText)
                chosen = button;
        }
        // An empty or unmatched text rejects the box as Escape would, so a renamed button reads as
        // a cancel rather than leaving the box open.
        if (buttonText.isEmpty() || !chosen)
            box->reject();
        else
            chosen->click();
    });
    poll->start(10);
}

TEST(RecordingAlerts, ReturnWhatTheChosenButtonSays)
{
    const QString agree = QStringLiteral("Agree and Start Recording");
    const QString open = QStringLiteral("Open Settings");
    const QString cancel = QStringLiteral("Cancel");
    const struct {
        const char* name;
        QString consentButton;
        RecordingConsentNoticeAlertAction consent;
        QString accessButton;
        ScreenRecordingPermissionAlertAction access;
    } cases[] = {
        {"agree / open", agree, RecordingConsentNoticeAlertAction::agreeAndStartRecording, open,
         ScreenRecordingPermissionAlertAction::openSettings},
        {"cancel", cancel, RecordingConsentNoticeAlertAction::cancel, cancel, ScreenRecordingPermissionAlertAction::cancel},
        {"escape", QString(), RecordingConsentNoticeAlertAction::cancel, QString(),
         ScreenRecordingPermissionAlertAction::cancel},
    };
    SystemRecordingConsentNoticeAlertPresenter consentPresenter;
    SystemScreenRecordingPermissionAlertPresenter accessPresenter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared ownership keeps the list alive for the poll's lambda, which holds its own copy of
        // the pointer.
        auto shown = std::make_shared<QStringList>();
        answerNextAlert(c.consentButton, shown);
        EXPECT_EQ(test::runTask(consentPresenter.presentRecordingConsentNotice(QStringLiteral("Kestrova"))), c.consent);
        std::sort(shown->begin(), shown->end());
        EXPECT_EQ(*shown, (QStringList{agree, cancel}));

        // Cleared so the access box's buttons are checked apart from the consent box's.
        shown->clear();
        answerNextAlert(c.accessButton, shown);
        EXPECT_EQ(test::runTask(accessPresenter.presentScreenRecordingAccessRequired(QStringLiteral("Kestrova"))), c.access);
        std::sort(shown->begin(), shown->end());
        EXPECT_EQ(*shown, (QStringList{cancel, open}));
    }
}

TEST(RecordingAlerts, BoxIsAWarningWithTheFirstButtonAsDefault)
{
    // The caller owns the box makeAlertBox returns; unique_ptr deletes it at the end of the test.
    std::unique_ptr<QMessageBox> box(makeAlertBox(recordingConsentNoticeTexts(QStringLiteral("Kestrova"))));
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Agree and Start Recording"));
    EXPECT_EQ(box->escapeButton()->text(), QStringLiteral("Cancel"));
    // The first button accepts, the second rejects.
    EXPECT_EQ(box->buttonRole(box->defaultButton()), QMessageBox::AcceptRole);
    EXPECT_EQ(box->buttonRole(box->escapeButton()), QMessageBox::RejectRole);
    // Application modality is what lets answerNextAlert find the box through activeModalWidget.
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal);
}

} // namespace
