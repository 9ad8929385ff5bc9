#include "UiFixture.h"
#include "ui/MenuBarIconComposer.h"
#include "ui/OverlayPanels.h"

#include <QGuiApplication>
#include <QProcess>


namespace kestrova::test {
namespace {

class FloatingPanelsTest : public UiFixture { };

TEST_F(FloatingPanelsTest, ReminderPromptShowsAtTheTopRightWithItsTexts)
{
    signIn();
    makeInterface();
    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(QStringLiteral("A call seems to be under way.")));
    settle();
    QQuickWindow* overlay = desktop->actionOverlay()->window();
    ASSERT_TRUE(overlay->isVisible());
    const WindowContents shown = contentsOf(overlay);
    EXPECT_TRUE(shown.hasText(QStringLiteral("Ready to record")));
    EXPECT_TRUE(shown.hasText(QStringLiteral("A call seems to be under way.")));
    EXPECT_TRUE(shown.button(QStringLiteral("Start now")));
    EXPECT_TRUE(shown.button(QStringLiteral("Dismiss")));
    EXPECT_TRUE(shown.button(QStringLiteral("Close")));
    EXPECT_FALSE(overlay->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) << "a click gives it the keyboard";
    EXPECT_TRUE(overlay->property("_q_showWithoutActivating").toBool()) << "appearing takes no focus";
    EXPECT_TRUE(overlay->flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_GE(indexOfLog(QStringLiteral("Action overlay shown at frame=")), 0);
    // On X11 it is on every workspace: the window manager, once it manages the
    // window, writes the desktop it chose, all of them (openbox keeps the
    // sticky state as that number and does not list it in the state).
    // The suite draws offscreen; ui_prompt_on_every_workspace runs this case on
    // the test services' X server with openbox.
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
        QString properties;
        const bool onEveryDesktop = processEventsUntil([&] {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(overlay->winId()),
                                                     QStringLiteral("_NET_WM_STATE"), QStringLiteral("_NET_WM_DESKTOP")});
            xprop.waitForFinished(5000);
            properties = QString::fromUtf8(xprop.readAllStandardOutput());
            return properties.contains(QStringLiteral("_NET_WM_DESKTOP(CARDINAL) = 4294967295"));
        });
        EXPECT_TRUE(onEveryDesktop) << properties.toStdString();
        EXPECT_TRUE(properties.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))) << properties.toStdString();
    }

    // A different prompt re-positions and logs again; hiding twice logs once.
    model->setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/tmp/s")));
    settle();
    EXPECT_TRUE(contentsOf(overlay).hasText(QStringLiteral("Recording saved")));
    EXPECT_TRUE(contentsOf(overlay).button(QStringLiteral("Open folder")));
    int shownLines = 0;
    for (const QString& line : logLines())
        shownLines += line.contains(QStringLiteral("Action overlay shown at frame=")) ? 1 : 0;
    EXPECT_EQ(shownLines, 2);
    model->setActionOverlayPrompt(std::nullopt);
    desktop->actionOverlay()->hide();
    settle();
    EXPECT_FALSE(overlay->isVisible());
    int hiddenLines = 0;
    for (const QString& line : logLines())
        hiddenLines += line.contains(QStringLiteral("Action overlay hidden.")) ? 1 : 0;
    EXPECT_EQ(hiddenLines, 1);
}

TEST_F(FloatingPanelsTest, TextFromOutsideShowsAsWrittenNotAsMarkup)
{
    // A server's message or a device name that looks like HTML: shown as
    // text, never rendered (an <img> would load a remote image).
    const QString markup = QStringLiteral("<img src=\"http://127.0.0.1:9/x.png\"> <b>Upload</b> failed");
    signIn();
    makeInterface();
    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(markup));
    settle();
    QQuickWindow* overlay = desktop->actionOverlay()->window();
    ASSERT_TRUE(overlay->isVisible());
    const WindowContents shown = contentsOf(overlay);
    EXPECT_TRUE(shown.hasText(markup));
    EXPECT_EQ(shown.markupTexts, QStringList());
}

TEST_F(FloatingPanelsTest, PanelFrameSitsSixteenLeftAndTwelveBelowTheUsableArea)
{
    struct Case { QRect area; QSize size; QRect frame; };
    const QList<Case> cases{
        {QRect(0, 0, 1280, 800), QSize(388, 164), QRect(876, 12, 388, 164)},
        {QRect(0, 32, 1920, 1048), QSize(400, 100), QRect(1504, 44, 400, 100)}, // bar at the top
        {QRect(), QSize(388, 94), QRect(1036, 12, 388, 94)}, // no screen: 1440 x 900
    };
    for (const Case& c : cases)
        EXPECT_EQ(floatingPanelFrame(c.area, c.size), c.frame);
}

TEST_F(FloatingPanelsTest, SignInNoticeShowsTheMessageAndCloses)
{
    makeInterface();
    AppModelDependencies deps;
    desktop->installInto(deps);
    deps.authSuccessPresenter->show(QStringLiteral("You're ready to record."));
    settle();
    QQuickWindow* notice = desktop->authSuccessNotice()->window();
    ASSERT_TRUE(notice->isVisible());
    const WindowContents shown = contentsOf(notice);
    EXPECT_TRUE(shown.hasText(QStringLiteral("Signed in to Kestrova")));
    EXPECT_TRUE(shown.hasText(QStringLiteral("You're ready to record.")));
    EXPECT_EQ(shown.markupTexts, QStringList());
    click(shown.button(QStringLiteral("Close")));
    EXPECT_FALSE(notice->isVisible());
    EXPECT_GE(indexOfLog(QStringLiteral("Auth success panel hidden.")), 0);
}

TEST(MenuBarIconComposerTest, TintFollowsTheAppearanceAndTheBadgeIsRedWhileRecording)
{
    const QImage base = MenuBarIconComposer::loadTemplateIcon(4);
    ASSERT_FALSE(base.isNull());
    ASSERT_EQ(base.size(), QSize(72, 72));
    struct Case { bool recording; bool dark; };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "recording=" << c.recording << " dark=" << c.dark);
        for (const QImage& source : {base, QImage()}) { // the template, and the built-in fallback
            const QImage icon = MenuBarIconComposer::image(source, c.recording, c.dark, 4);
            ASSERT_EQ(icon.size(), QSize(72, 72));
            // A pixel in the middle of the microphone takes the tint.
            const QColor body = icon.pixelColor(36, 10);
            EXPECT_EQ(body.alpha(), 255);
            EXPECT_EQ(body.red(), c.dark ? 255 : 0);
            // The badge's centre, bottom right.
            const QColor badge = icon.pixelColor(58, 57);
            if (c.recording) {
                EXPECT_NEAR(badge.redF(), 0.86, 0.02);
                EXPECT_NEAR(badge.greenF(), 0.18, 0.02);
                EXPECT_NEAR(badge.blueF(), 0.16, 0.02);
            } else {
                EXPECT_FALSE(badge.red() > 150 && badge.green() < 80);
            }
            // A corner far from the shape stays transparent.
            EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0);
        }
    }
}

} // namespace
} // namespace kestrova::test
