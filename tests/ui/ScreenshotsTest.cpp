/*
 * Drives the interface through its main states and saves a PNG of each window: signed out, sign-in
 * pending, signed in, reminder, recording, the full settings form, both overlay prompts, the
 * sign-in notice and the call-details dialog. Each picture is named from the state, the appearance
 * and an optional suffix. The model and interface are rebuilt once, between the signed-out and
 * signed-in parts.
 */
#include "UiFixture.h"
#include "ui/MeetingNoteDialog.h"

#include <QDir>

// Not a test: tools/screenshots/run.sh runs it under Xvfb to save what each
// window looks like (KESTROVA_SCREENSHOT_DIR, KESTROVA_APPEARANCE).
namespace kestrova::test {
namespace {

class Screenshots : public UiFixture {
protected:
    // A relative default puts the pictures under the working directory.
    QString directory = qEnvironmentVariable("KESTROVA_SCREENSHOT_DIR", QStringLiteral("screenshots"));
    QString appearance = qEnvironmentVariable("KESTROVA_SCREENSHOT_APPEARANCE", QStringLiteral("light"));
    // Added to the names of a run at another scale ("-scaled").
    QString suffix = qEnvironmentVariable("KESTROVA_SCREENSHOT_SUFFIX");

    void SetUp() override
    {
        UiFixture::SetUp();
        // This is set before the test builds any interface, so every window made later uses the
        // chosen appearance.
        qputenv("KESTROVA_APPEARANCE", appearance.toUtf8());
        QDir().mkpath(directory);
    }

    void save(QQuickWindow* window, const QString& name)
    {
        ASSERT_NE(window, nullptr);
        window->show();
        // The pause gives the shown window time to lay out and render before it is grabbed.
        settle(400);
        const QImage image = window->grabWindow();
        // For example, "panel-recording" in the "dark" appearance with suffix "-scaled" becomes
        // panel-recording-dark-scaled.png.
        const QString path = QDir(directory).filePath(name + QLatin1Char('-') + appearance + suffix + QStringLiteral(".png"));
        // A failed save is reported with its path, but the remaining windows are still saved.
        EXPECT_TRUE(image.save(path)) << path.toStdString();
    }
};

// The DISABLED_ prefix makes GoogleTest skip this unless disabled tests are asked for.
TEST_F(Screenshots, DISABLED_AllWindows)
{
    microphones = {{QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone")}};
    makeInterface();
    save(desktop->panelWindow(), QStringLiteral("panel-signed-out"));
    model->account()->continueInBrowser();
    save(desktop->panelWindow(), QStringLiteral("panel-sign-in-pending"));
    desktop->openSettings();
    save(desktop->settingsWindow(), QStringLiteral("settings-sign-in-pending"));
    // The signed-out interface and model are dropped so that signIn and makeInterface can build
    // fresh, signed-in ones.
    desktop.reset();
    model.reset();

    signIn();
    makeInterface();
    save(desktop->panelWindow(), QStringLiteral("panel-signed-in"));
    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(
        QStringLiteral("It sounds like a call is under way in Zoom. Start recording?")));
    save(desktop->panelWindow(), QStringLiteral("panel-reminder"));
    // The reminder is cleared so the recording picture shows no prompt.
    model->setActionOverlayPrompt(std::nullopt);
    start();
    // The fake clock moves 754 s, a running time of 12 min 34 s, before the recording shot.
    clock->advance(754 * 1000);
    // One level reading is fed to the gated coordinator before the panel is captured.
    gatedCoordinator->onLevels(0.55f, 0.3f, 1, 1);
    settle(1200);
    save(desktop->panelWindow(), QStringLiteral("panel-recording"));
    // The panel is hidden so it does not cover the windows saved next.
    desktop->panelWindow()->hide();

    desktop->openSettings();
    QQuickWindow* settings = desktop->settingsWindow();
    ASSERT_NE(settings, nullptr);
    // The window is made tall enough to hold the whole form in one picture.
    settings->resize(640, 1500); // the whole form in one picture
    save(settings, QStringLiteral("settings"));
    settings->hide();

    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(
        QStringLiteral("It sounds like a call is under way in Zoom. Start recording?")));
    save(desktop->actionOverlay()->window(), QStringLiteral("overlay-reminder"));
    model->setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/tmp/s")));
    save(desktop->actionOverlay()->window(), QStringLiteral("overlay-saved"));
    model->setActionOverlayPrompt(std::nullopt);

    AppModelDependencies deps;
    // Installing the desktop into a spare dependency set yields its sign-in presenter, so the
    // notice can be shown directly without a sign-in.
    desktop->installInto(deps);
    deps.authSuccessPresenter->show(QStringLiteral("You're signed in as ana@example.com."));
    save(desktop->authSuccessNotice()->window(), QStringLiteral("sign-in-notice"));
    deps.authSuccessPresenter->hide();

    QmlMeetingNotePrompter prompter(desktop.get());
    prompter.onShown = [this](QQuickWindow* window, MeetingNoteDialogState* state) {
        // Deferring to the next event-loop pass lets onShown return before the window is filled in
        // and grabbed.
        QTimer::singleShot(0, [this, window, state] {
            state->setTitleText(QStringLiteral("Weekly product sync"));
            save(window, QStringLiteral("call-details"));
            // Skipping closes the dialog, which lets collectInput finish and runTask return.
            state->skip();
        });
    };
    // The transcript gives the dialog two speakers to show, one with two lines and one with a
    // single line.
    runTask(prompter.collectInput(QStringLiteral("/tmp/s/09-30-00"),
        {{QStringLiteral("Speaker A"), {QStringLiteral("Good morning, everyone."), QStringLiteral("Let's look at the release dates.")}},
            {QStringLiteral("Speaker B"), {QStringLiteral("The beta is ready on Thursday.")}}}));
}

} // namespace
} // namespace kestrova::test
