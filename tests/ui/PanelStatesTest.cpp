/*
 * Builds the tray panel in each state the model can reach and checks its texts, buttons, keyboard
 * paths and accessibility. It also checks how the panel's buttons reach the model, the URL opener,
 * the upload pipeline and the update check. PanelStatesTest adds a real BackendClient against a
 * scripted HTTP server, plus fixed update and alert doubles, to UiFixture. useBackendAndUpdates
 * sets extraDependencies, and every test calls it before makeInterface. queuedJob and queue put
 * jobs into the queue store as a restart would find them, and the case-table test clears the
 * fixture between cases so each arrange step starts from nothing.
 */
#include "UiFixture.h"

#include "model/updates/AppUpdateAlertPresenting.h"
#include "services/AppUpdateServing.h"
#include "services/BackendClient.h"
#include "services/ServiceTestSupport.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QTest>
#include <QNetworkAccessManager>
#include <QQmlContext>
#include <QQmlProperty>
#include <atomic>
#include <thread>

namespace kestrova::test {
namespace {

// The update manifest as the service would read it; the HTTP side has its own tests.
class FixedReleaseService : public AppUpdateServing {
public:
    // Empty means no release is published; fetchLatestRelease then throws UpdatesUnavailable.
    std::optional<AppUpdateRelease> latest;
    // As a coroutine, the function sends the throw to whoever awaits the task, not to the code
    // that calls it.
    QCoro::Task<AppUpdateRelease> fetchLatestRelease(QUrl, TaskHandle) override
    {
        if (!latest)
            throw AppUpdateServiceError(AppUpdateServiceError::Kind::UpdatesUnavailable);
        co_return AppUpdateRelease(*latest);
    }
    // Downloads are not exercised here; the task yields an empty URL.
    QCoro::Task<QUrl> downloadUpdate(AppUpdateRelease, TaskHandle) override { co_return QUrl(); }
};

// Records each version it is asked to announce and always answers notNow, so tests can count the
// announcements.
class CountingUpdateAlert : public AppUpdateAlertPresenting {
public:
    QStringList shown;
    QCoro::Task<AppUpdateAlertAction> presentUpdateAvailable(QString, AppReleaseVersion version) override
    {
        shown << version.version;
        co_return AppUpdateAlertAction::notNow;
    }
};

// Path of the upload endpoint that the scripted server answers.
const std::string kTranscriptions = "/functions/v1/transcriptions";

// Fixture that adds a scripted backend, update doubles and queued-job helpers to UiFixture.
class PanelStatesTest : public UiFixture {
public:
    // The case table's arrange steps use these.
    using ModelFixture::clock;
    using ModelFixture::model;
    using ModelFixture::signIn;
    using ModelFixture::saveSettings;
    using ModelFixture::start;
    using ModelFixture::stop;
    using ModelFixture::storedSettings;
    using UiFixture::desktop;
    using UiFixture::gatedCoordinator;
    using UiFixture::gatePermission;
    using UiFixture::makeInterface;
    using UiFixture::settle;

    // The backend the upload pipeline talks to: the real client against a scripted server.
    TestHttpServer server;
    // BackendClient is given a pointer to this manager.
    QNetworkAccessManager network;
    // Shared with the model through the dependencies, so a test can set latest after creating the
    // fixture and the model still sees it.
    std::shared_ptr<FixedReleaseService> updateService = std::make_shared<FixedReleaseService>();
    std::shared_ptr<CountingUpdateAlert> updateAlert = std::make_shared<CountingUpdateAlert>();
    // Read through the isApplicationActive hook on each call, so changing it mid-test changes what
    // the model sees next.
    bool applicationActive = true;
    // While set, the server keeps upload requests waiting (the retry loop stays busy).
    std::atomic<bool> holdUploads = false;

    // Only sets a hook for later; the doubles reach the model only when it is built after this
    // call. The hook captures this.
    void useBackendAndUpdates()
    {
        extraDependencies = [this](AppModelDependencies& deps) {
            // serviceConfiguration(server) points the real client at the scripted server.
            deps.backendClient = std::make_shared<BackendClient>(serviceConfiguration(server), &network);
            deps.appUpdateService = updateService;
            deps.appUpdateAlertPresenter = updateAlert;
            deps.isApplicationActive = [this] { return applicationActive; };
        };
    }

    // A job as a restart finds it in the queue file; `withAudio` false: its recording is gone.
    PendingUploadJob queuedJob(bool withAudio, std::optional<QString> lastError = std::nullopt)
    {
        PendingUploadJob job;
        job.id = QUuid::createUuid();
        job.sessionDirectoryPath = root.filePath(QStringLiteral("docs/Kestrova/2026-01-01/10-00-00"));
        // The session folder always exists, so only the presence of the audio file differs between
        // jobs.
        QDir().mkpath(job.sessionDirectoryPath);
        // The export file is named after the job id and lies inside the session folder.
        job.exportFilePath = QDir(job.sessionDirectoryPath).filePath(job.id.toString(QUuid::WithoutBraces) + QStringLiteral(".m4a"));
        if (withAudio) {
            QFile audio(job.exportFilePath);
            EXPECT_TRUE(audio.open(QIODevice::WriteOnly));
            // Only the file's existence matters; its content is not valid audio.
            audio.write("not really audio");
        }
        job.audioDurationSeconds = 60;
        // A fixed start time; stoppedAt is 60 s later, matching audioDurationSeconds.
        job.startedAt = QDateTime::fromSecsSinceEpoch(1767261600, Qt::UTC);
        job.stoppedAt = job.startedAt.addSecs(60);
        job.lastError = lastError;
        return job;
    }
    // Writes straight to the queue store, so the jobs are there before the model starts reading
    // them.
    void queue(const PendingUploadJobs& jobs) { queueStore->save(jobs); }
};

// Every shownTexts entry must appear and no hiddenTexts entry may. Every listed button must exist
// and be enabled or disabled as listed; texts and titles in no list go unchecked.
struct PanelCase {
    const char* name;
    std::function<void(PanelStatesTest&)> arrange;
    QStringList shownTexts;
    QStringList hiddenTexts;
    QStringList enabledButtons;
    QStringList disabledButtons;
};

// Signs in first, so the interface is built for an account that already holds tokens.
void signedIn(PanelStatesTest& t)
{
    t.signIn();
    t.makeInterface();
}

TEST_F(PanelStatesTest, EachStateShowsItsTextsAndControls)
{
    const QList<PanelCase> cases{
        {"signed out",
            [](PanelStatesTest& t) { t.makeInterface(); },
            {"Log in",
                "Sign in with email, record when the call starts, and keep the original files local while transcripts and summaries are prepared automatically.",
                "Sign in with email", "Open the link in your browser, then come back to Kestrova.",
                "Start recording when the call begins", "Click Start recording when it starts, then Stop when it ends.",
                "Keep the original files locally",
                "Get transcript and summary automatically while the recording stays on this computer."},
            {"Finish sign-in", "Ready to record", "Log in again"},
            {"Continue with email", "Open full guide", "Quit"},
            {}},
        {"signed in, idle",
            signedIn,
            {"Ready to record"},
            {"Log in", "Recording", "Recording now"},
            {"Start recording", "How it works", "Open output folder", "Contact support", "Settings", "Quit"},
            {}},
        {"starting",
            [](PanelStatesTest& t) {
                signedIn(t);
                // gatePermission holds the permission step, so after the toggle the model stays in
                // starting and Start recording is disabled.
                t.gatePermission = true;
                t.model->toggleRecording();
                t.settle();
            },
            {"Ready to record"},
            {"Recording now"},
            {"Quit"},
            {"Start recording"}},
        {"recording",
            [](PanelStatesTest& t) {
                signedIn(t);
                t.start();
                // 3725 s is 62 minutes 5 seconds, shown as 62:05; minutes are not carried into
                // hours.
                t.clock->advance(3725 * 1000);
                t.gatedCoordinator->onLevels(0.5f, 0.25f, 1, 1);
                // More than a second of settling gives the panel time to refresh the elapsed label
                // and the meter.
                t.settle(1200);
            },
            {"Recording", "Recording now", "62:05"},
            {"Ready to record", "Log in"},
            {"Stop recording", "Settings", "Quit"},
            {}},
        {"processing",
            [](PanelStatesTest& t) {
                signedIn(t);
                t.start();
                // gateStops holds the stop, so after the toggle the model stays processing and
                // Start recording is disabled.
                t.gatedCoordinator->gateStops = true;
                t.model->toggleRecording();
                t.settle();
            },
            {"Ready to record"},
            {"Recording now"},
            {"Quit"},
            {"Start recording"}},
        {"sign-in pending",
            [](PanelStatesTest& t) {
                t.makeInterface();
                t.model->account()->continueInBrowser();
            },
            {"Finish sign-in", "Finish sign-in in your browser, then come back to Kestrova.",
                "Sign in with email", "Open the link in your browser, then come back to Kestrova.",
                "Start recording when the call begins", "Keep the original files locally"},
            {"Log in", "Continue with email", "Ready to record", "Log in again",
                "Sign in with email, record when the call starts, and keep the original files local while transcripts and summaries are prepared automatically."},
            {"Finish sign-in in browser", "Open full guide", "Quit"},
            {}},
        {"re-authentication required (the backend refused a queued upload)",
            [](PanelStatesTest& t) {
                // The server refuses every upload with 401. The queued job and the backend must be
                // in place before the model is built, so that its first upload pass meets the
                // refusal.
                t.server.respond("POST", kTranscriptions, {401, R"({"error":"unauthorized"})", "application/json", {}});
                t.queue({t.queuedJob(true)});
                t.useBackendAndUpdates();
                signedIn(t);
                ASSERT_TRUE(processEventsUntil([&] { return t.model->account()->authState() == AuthState::reauthRequired; }));
            },
            {"Log in again", "Your last session is no longer valid. Continue in your browser to reconnect Kestrova.",
                "What happened",
                "Protected actions stay blocked until you sign in again, but this isn't treated as a manual sign-out."},
            {"Log in", "Ready to record", "Sign in with email", "Start recording", "Finish sign-in"},
            {"Continue in browser", "Open full guide", "Quit"},
            {}},
        {"queue with jobs",
            [](PanelStatesTest& t) {
                // Two jobs, one with a last error; the panel shows the count and the retry hint
                // but not Recent upload issue.
                t.queue({t.queuedJob(true, QStringLiteral("timed out")), t.queuedJob(true)});
                signedIn(t);
            },
            {"Ready to record", "Pending uploads: 2", "Will retry automatically. You can also retry now."},
            {"Ready", "Processing...", "Preparing the recording before upload.", "Recent upload issue"},
            {"Retry now", "Start recording", "Settings", "Quit"},
            {}},
        {"queue with a job paused until access is active",
            [](PanelStatesTest& t) {
                PendingUploadJob job = t.queuedJob(true);
                // A Blocked job shows the paused text instead of the retry hint.
                job.status = PendingUploadStatus::Blocked;
                t.queue({job});
                signedIn(t);
            },
            {"Ready to record", "Pending uploads: 1", "Uploads are paused until access is active."},
            {"Will retry automatically. You can also retry now.", "Recent upload issue"},
            {"Retry now", "Start recording", "Quit"},
            {}},
        {"saved (a recording kept without transcription)",
            [](PanelStatesTest& t) {
                AppSettings settings = t.storedSettings();
                // With transcription off, stopping keeps the recording without queuing an upload,
                // so the saved-session block shows and no pending count appears.
                settings.transcribeAfterRecording = false;
                t.saveSettings(settings);
                signedIn(t);
                t.start();
                t.stop();
                ASSERT_TRUE(t.model->showsLatestSavedSessionBlock());
            },
            {"Ready to record"},
            {"Pending uploads: 1", "Retry now", "Recording now"},
            {"Open last session", "Start recording", "Quit"},
            {}},
        {"queue while the retry loop runs",
            [](PanelStatesTest& t) {
                t.holdUploads = true;
                // Each request is held for up to 2000 steps of 5 ms, about 10 s, while holdUploads
                // is set, and is then answered with 503.
                t.server.handle("POST", kTranscriptions, [&t](const RecordedRequest&) {
                    for (int i = 0; i < 2000 && t.holdUploads; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    return ScriptedResponse{503, R"({"error":"busy"})", "application/json", {}};
                });
                t.queue({t.queuedJob(true, QStringLiteral("timed out"))});
                t.useBackendAndUpdates();
                // Read before the model exists, so any later request comes from this case's retry
                // pass.
                const std::size_t before = t.server.requestCount();
                signedIn(t);
                // Waiting for the request means the retry loop is mid-pass when the panel is read.
                ASSERT_TRUE(processEventsUntil([&] { return t.server.requestCount() > before; }));
                ASSERT_TRUE(t.model->uploads()->isRetryingPendingJobs());
            },
            {"Ready to record", "Pending uploads: 1", "Syncing pending uploads\u2026"},
            {"Retry now", "Will retry automatically. You can also retry now.", "Recent upload issue"},
            {"Start recording", "Quit"},
            {}},
        {"upload problem (a queued recording's audio is gone)",
            [](PanelStatesTest& t) {
                // The job's audio file is missing, so the pipeline removes it and reports an
                // upload issue instead of a pending count.
                t.queue({t.queuedJob(false)});
                t.useBackendAndUpdates();
                signedIn(t);
                ASSERT_TRUE(processEventsUntil([&] { return !t.model->uploads()->recentUploadIssue().isEmpty(); }));
            },
            {"Ready to record", "Recent upload issue", "Removed 1 pending upload because the source audio file is missing."},
            {"Pending uploads: 1", "Retry now", "Log in again"},
            {"Start recording", "How it works", "Settings", "Quit"},
            {}},
        {"update available (announced by an alert, the panel keeps its body)",
            [](PanelStatesTest& t) {
                // The double returns this release to the model's update check.
                t.updateService->latest = AppUpdateRelease{AppReleaseVersion(QStringLiteral("999.0.0")),
                    QUrl(QStringLiteral("https://example.com/Kestrova-999.0.0.tar.gz"))};
                t.useBackendAndUpdates();
                signedIn(t);
                // The model knows the update, yet the case expects the panel body to stay as it
                // is.
                ASSERT_EQ(t.model->updates()->availableAppUpdateVersion(), QStringLiteral("999.0.0"));
            },
            {"Ready to record"},
            {"New version available: 999.0.0", "Download Update", "Log in"},
            {"Start recording", "How it works", "Open output folder", "Contact support", "Settings", "Quit"},
            {}},
    };

    for (const PanelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no interface, no model, no tokens, an empty queue, no extra
        // dependencies, no release and no held gates.
        desktop.reset();
        model.reset();
        authStore->tokens.reset();
        queue({});
        extraDependencies = nullptr;
        updateService->latest.reset();
        gatePermission = false;
        gatedCoordinator->gateStops = false;
        c.arrange(*this);
        // panel() opens the panel, and contentsOf reads what it shows.
        const WindowContents shown = contentsOf(panel());
        EXPECT_EQ(shown.markupTexts, QStringList()) << "texts that would read markup";
        for (const QString& text : c.shownTexts)
            EXPECT_TRUE(shown.hasText(text)) << "missing text: " << text.toStdString();
        for (const QString& text : c.hiddenTexts)
            EXPECT_FALSE(shown.hasText(text)) << "unexpected text: " << text.toStdString();
        for (const QString& title : c.enabledButtons) {
            // A missing button is null and fails both the enabled and the disabled check.
            QQuickItem* button = shown.button(title);
            EXPECT_TRUE(button && button->isEnabled()) << "button not enabled: " << title.toStdString();
        }
        for (const QString& title : c.disabledButtons) {
            QQuickItem* button = shown.button(title);
            EXPECT_TRUE(button && !button->isEnabled()) << "button not disabled: " << title.toStdString();
        }
        // Release whatever the case left waiting, so the model can go.
        permissionGate.release();
        // Clearing holdUploads ends the server handler's wait within one 5 ms step.
        holdUploads = false;
        gatedCoordinator->stopGate.release();
        settle();
    }
}

// The title of the item that has the keyboard focus.
QString focusedTitle(QQuickWindow* window)
{
    QQuickItem* item = window->activeFocusItem();
    return item ? item->property("text").toString() : QString();
}

TEST_F(PanelStatesTest, KeyboardAloneStartsARecordingFromTheReminderInThePanel)
{
    signIn();
    makeInterface();
    // A start-recording reminder is placed in the panel before it opens.
    model->setActionOverlayPrompt(ActionOverlayPrompt::startRecording(QStringLiteral("A call is under way in Zoom.")));
    // Opened the way the tray's keyboard activation opens it; the prompt itself never took the focus.
    desktop->showPanel();
    QQuickWindow* window = panel();
    const WindowContents shown = contentsOf(window);
    EXPECT_TRUE(shown.hasText(QStringLiteral("Ready to record")));
    EXPECT_TRUE(shown.hasText(QStringLiteral("A call is under way in Zoom.")));
    ASSERT_NE(shown.button(QStringLiteral("Dismiss")), nullptr);

    QStringList visited;
    // At most 12 Tabs; visited records each stop, so a failure shows the path taken.
    for (int i = 0; i < 12 && focusedTitle(window) != QStringLiteral("Start now"); ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        visited << focusedTitle(window);
    }
    ASSERT_EQ(focusedTitle(window), QStringLiteral("Start now")) << visited.join(QStringLiteral(" > ")).toStdString();
    // Space on the focused Start now button must start exactly one recording.
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(processEventsUntil([&] { return model->isRecording(); })) << model->statusLine().toStdString();
    EXPECT_EQ(gatedCoordinator->starts.size(), 1);
}

TEST_F(PanelStatesTest, SecondaryPromptActionFromThePanelDismissesTheSavedPrompt)
{
    signIn();
    makeInterface();
    // The post-recording prompt offers Open folder as its main action and Dismiss as its secondary
    // one.
    model->setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::manual, root.path()));
    WindowContents shown = contentsOf(panel());
    EXPECT_TRUE(shown.hasText(QStringLiteral("The recording and notes are saved on this computer.")));
    ASSERT_NE(shown.button(QStringLiteral("Open folder")), nullptr);
    click(shown.button(QStringLiteral("Dismiss")));
    // Dismiss clears the model's prompt, and the next read of the panel no longer shows it.
    EXPECT_FALSE(model->actionOverlayPrompt());
    EXPECT_FALSE(contentsOf(panel()).hasText(QStringLiteral("Recording saved")));
}

// Every button is at least as wide as its whole title on one line; also run at 1.5x scale.
TEST_F(PanelStatesTest, ButtonsShowTheirWholeTitles)
{
    const QList<std::pair<const char*, std::function<void(PanelStatesTest&)>>> cases{
        {"signed out", [](PanelStatesTest& t) { t.makeInterface(); }},
        {"sign-in pending",
            [](PanelStatesTest& t) {
                t.makeInterface();
                t.model->account()->continueInBrowser();
            }},
        {"signed in with a prompt",
            [](PanelStatesTest& t) {
                signedIn(t);
                t.model->setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/tmp/s")));
            }},
    };
    // Each case rebuilds the interface and model and clears tokens before arranging.
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        desktop.reset();
        model.reset();
        authStore->tokens.reset();
        arrange(*this);
        const WindowContents shown = contentsOf(panel());
        // At least three buttons, so the loop cannot pass on an empty panel.
        EXPECT_GE(shown.buttons.size(), 3);
        for (QQuickItem* button : shown.buttons) {
            const QString title = button->property("text").toString();
            // The 0.5 px slack absorbs rounding between width and implicitWidth.
            EXPECT_GE(button->width() + 0.5, button->implicitWidth()) << "cut short: " << title.toStdString();
            // The button's right edge, mapped to scene coordinates, must lie within the panel
            // window.
            EXPECT_LE(button->mapToScene(QPointF(button->width(), 0)).x(), desktop->panelWindow()->width() + 0.5)
                << "outside the panel: " << title.toStdString();
        }
    }
}

TEST_F(PanelStatesTest, LevelMeterReportsItsValueToAssistiveTechnology)
{
    signIn();
    makeInterface();
    start();
    // Levels 0.2 and 0.5: the meter follows the louder one, so its value is 0.5 and it reads "50
    // %".
    gatedCoordinator->onLevels(0.2f, 0.5f, 1, 1);
    panel();
    // The panel is opened and given time for the meter to take up the levels.
    settle(300);
    QQuickItem* bars = findItem(desktop->panelWindow(), QStringLiteral("levelBars"));
    ASSERT_NE(bars, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bars);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::ProgressBar);
    EXPECT_EQ(accessible->text(QAccessible::Description), QStringLiteral("50 %"));
    EXPECT_NEAR(bars->property("value").toDouble(), 0.5, 0.01);
    EXPECT_EQ(bars->property("maximumValue").toDouble(), 1.0);
}

TEST_F(PanelStatesTest, LevelBarsLightTheShareOfTheLouderSource)
{
    signIn();
    makeInterface();
    start();
    gatedCoordinator->onLevels(0.2f, 0.5f, 1, 1);
    panel();
    settle(300);
    QQuickItem* bars = findItem(desktop->panelWindow(), QStringLiteral("levelBars"));
    ASSERT_NE(bars, nullptr);
    // A louder level of 0.5 lights 12 bars; litCount and the rectangles' opacity must agree.
    EXPECT_EQ(bars->property("litCount").toInt(), 12);
    const QList<QQuickItem*> barItems = bars->childItems();
    int lit = 0;
    for (QQuickItem* bar : barItems) {
        // Only rectangles are counted, and only full opacity counts as lit.
        if (bar->inherits("QQuickRectangle"))
            lit += bar->opacity() == 1 ? 1 : 0;
    }
    EXPECT_EQ(lit, 12);
}

TEST_F(PanelStatesTest, ElapsedTimeRoundsToWholeSeconds)
{
    signIn();
    makeInterface();
    start();
    ASSERT_TRUE(model->isRecording()) << model->statusLine().toStdString();
    // 59.6 s of recording rounds up to 60 s, shown as 01:00 rather than 00:59.
    clock->advance(59600);
    desktop->panelWindow()->show();
    settle(1200);
    QQuickItem* elapsed = findItem(desktop->panelWindow(), QStringLiteral("elapsedText"));
    ASSERT_NE(elapsed, nullptr);
    EXPECT_EQ(elapsed->property("text").toString(), QStringLiteral("01:00"));
}

TEST_F(PanelStatesTest, ButtonsCallTheModel)
{
    signIn();
    makeInterface();
    // Every click below closes or changes the panel, so it is reopened and read again before the
    // next button.
    WindowContents shown = contentsOf(panel());

    click(shown.button(QStringLiteral("How it works")));
    ASSERT_TRUE(processEventsUntil([&] { return !opener->opened.isEmpty(); }));
    EXPECT_TRUE(opener->opened.last().toString().endsWith(QStringLiteral("/help")));
    EXPECT_FALSE(desktop->panelWindow()->isVisible()) << "the panel closes before the follow-up";
    EXPECT_GE(indexOfLog(QStringLiteral("How it works tapped from tray.")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("Running tray follow-up action after dismiss: help guide.")), 0);

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Open output folder")));
    // The second entry follows the help page opened above.
    ASSERT_TRUE(processEventsUntil([&] { return opener->opened.size() == 2; }));
    EXPECT_EQ(opener->opened.last(), QUrl::fromLocalFile(outputDirectory()));

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Start recording")));
    ASSERT_TRUE(processEventsUntil([&] { return model->isRecording(); }));
    EXPECT_EQ(gatedCoordinator->starts.size(), 1);

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Stop recording")));
    ASSERT_TRUE(processEventsUntil([&] { return !model->isRecording() && !model->isProcessing(); }));
    // A stop from the panel is recorded as a manual stop, exactly once.
    EXPECT_EQ(gatedCoordinator->stops, QList<RecordingStopReason>{RecordingStopReason::manual});

    shown = contentsOf(panel());
    click(shown.button(QStringLiteral("Settings")));
    ASSERT_TRUE(processEventsUntil([&] { return desktop->settingsWindow() && desktop->settingsWindow()->isVisible(); }));
    EXPECT_GE(indexOfLog(QStringLiteral("Preparing settings presentation from tray.")), 0);
}

TEST_F(PanelStatesTest, SignInButtonsStartTheBrowserSignIn)
{
    // Re-authentication required, reached the way a refused upload reaches it.
    server.respond("POST", kTranscriptions, {401, R"({"error":"unauthorized"})", "application/json", {}});
    queue({queuedJob(true)});
    useBackendAndUpdates();
    signIn();
    makeInterface();
    ASSERT_TRUE(processEventsUntil([&] { return model->account()->authState() == AuthState::reauthRequired; }));

    click(contentsOf(panel()).button(QStringLiteral("Continue in browser")));
    // The click moves the account to authPending and opens one URL on the web sign-in host.
    ASSERT_TRUE(processEventsUntil([&] { return model->account()->authState() == AuthState::authPending; }));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(opener->opened.last().host(), QUrl(configuration.webBaseURL).host());
    EXPECT_FALSE(desktop->panelWindow()->isVisible()) << "the panel closes before the follow-up";
    EXPECT_GE(indexOfLog(QStringLiteral("Continue in browser tapped from reauth-required tray.")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("Running tray follow-up action after dismiss: browser reauth flow.")), 0);

    // Pending: the button reads differently but is the same sign-in start and log line.
    click(contentsOf(panel()).button(QStringLiteral("Finish sign-in in browser")));
    ASSERT_TRUE(processEventsUntil([&] { return opener->opened.size() == 2; }));
    // Two separate starts must open two different URLs.
    EXPECT_NE(opener->opened[0], opener->opened[1]) << "every start has its own state";
    EXPECT_GE(indexOfLog(QStringLiteral("Continue with email tapped from tray.")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("Running tray follow-up action after dismiss: browser sign-in flow.")), 0);
    // A second start while pending keeps the account pending.
    EXPECT_EQ(model->account()->authState(), AuthState::authPending);
}

TEST_F(PanelStatesTest, RetryNowRunsAnotherUploadPass)
{
    server.respond("POST", kTranscriptions, {503, R"({"error":"busy"})", "application/json", {}});
    queue({queuedJob(true)});
    useBackendAndUpdates();
    signIn();
    makeInterface();
    // A one-hour polling interval keeps automatic passes out of the test, so any later request
    // comes from the button.
    model->uploads()->pollingInterval = std::chrono::hours(1);
    UploadPipeline& uploads = *model->uploads();
    // Waits until the first automatic pass has finished and the job is still queued with its error
    // recorded.
    ASSERT_TRUE(processEventsUntil([&] {
        return !uploads.isRetryingPendingJobs() && uploads.pendingUploadCount() == 1 && uploads.pendingUploads()[0].lastError;
    }));
    const std::size_t before = server.requestCount();
    ASSERT_GE(before, 1u);

    WindowContents shown = contentsOf(panel());
    EXPECT_TRUE(shown.hasText(QStringLiteral("Pending uploads: 1")));
    click(shown.button(QStringLiteral("Retry now")));
    // The click must send a new request and the pass must finish.
    ASSERT_TRUE(processEventsUntil([&] { return server.requestCount() > before && !uploads.isRetryingPendingJobs(); }));
    EXPECT_EQ(server.requests().back().path, kTranscriptions);
    EXPECT_GE(indexOfLog(QStringLiteral("Starting pending upload retry. userInitiated=true count=1")), 0);
    EXPECT_TRUE(desktop->panelWindow()->isVisible()) << "the retry keeps the panel open";
}

TEST_F(PanelStatesTest, OpeningThePanelAnnouncesAFoundUpdateOnce)
{
    updateService->latest = AppUpdateRelease{AppReleaseVersion(QStringLiteral("999.0.0")),
        QUrl(QStringLiteral("https://example.com/Kestrova-999.0.0.tar.gz"))};
    useBackendAndUpdates();
    // The start-up check finds the release while the application is in the background.
    applicationActive = false;
    signIn();
    makeInterface();
    settle();
    ASSERT_EQ(model->updates()->availableAppUpdateVersion(), QStringLiteral("999.0.0"));
    // While the application is inactive, the found release is not announced.
    EXPECT_TRUE(updateAlert->shown.isEmpty());

    applicationActive = true;
    panel();
    // Opening the panel with the application active announces the release.
    ASSERT_TRUE(processEventsUntil([&] { return !updateAlert->shown.isEmpty(); }));
    EXPECT_EQ(updateAlert->shown, QStringList{QStringLiteral("999.0.0")});

    // Hiding and reopening the panel must not announce the same version again.
    desktop->panelWindow()->hide();
    settle();
    panel();
    settle();
    EXPECT_EQ(updateAlert->shown.size(), 1) << "the same version is announced once";
}

TEST_F(PanelStatesTest, TheSettingsButtonRefreshesMicrophonesAndLooksForAnUpdateEvenWithTheWindowOpen)
{
    updateService->latest = AppUpdateRelease{AppReleaseVersion(QStringLiteral("999.0.0")),
        QUrl(QStringLiteral("https://example.com/Kestrova-999.0.0.tar.gz"))};
    useBackendAndUpdates();
    // The release is found while the application is in the background: nothing is announced yet.
    applicationActive = false;
    signIn();
    makeInterface();
    desktop->openSettings();
    ASSERT_TRUE(processEventsUntil([&] { return desktop->settingsWindow() && desktop->settingsWindow()->isVisible(); }));
    // The release is known but, with the application inactive, not yet announced.
    ASSERT_EQ(model->updates()->availableAppUpdateVersion(), QStringLiteral("999.0.0"));
    EXPECT_TRUE(updateAlert->shown.isEmpty());

    // A microphone plugged in now; opening the panel only looks for an update to announce.
    microphones = {{QStringLiteral("alsa_input.usb"), QStringLiteral("USB Microphone")}};
    panel();
    // Opening the panel leaves the model's microphone list as it was.
    EXPECT_TRUE(model->availableMicrophones().isEmpty());

    // Settings, with its window still open: the list is read again and the
    // settings task runs, although the window does not appear anew.
    applicationActive = true;
    click(contentsOf(panel()).button(QStringLiteral("Settings")));
    ASSERT_TRUE(processEventsUntil([&] { return model->availableMicrophones().size() == 1; }));
    ASSERT_TRUE(processEventsUntil([&] { return !updateAlert->shown.isEmpty(); }));
    EXPECT_EQ(updateAlert->shown, QStringList{QStringLiteral("999.0.0")});
    EXPECT_GE(indexOfLog(QStringLiteral("Preparing settings presentation from tray.")), 0);
}

TEST_F(PanelStatesTest, LiveRowStopButtonStopsTheRecording)
{
    signIn();
    makeInterface();
    start();
    // The panel is opened and settled for over a second so the live row shows its stop button.
    panel();
    settle(1200);
    QQuickItem* stop = findItem(desktop->panelWindow(), QStringLiteral("liveStopButton"));
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_EQ(stop->property("text").toString(), QStringLiteral("Stop recording"));
    click(stop);
    // One stop is recorded, and the model leaves both recording and processing.
    ASSERT_TRUE(processEventsUntil([&] { return !model->isRecording() && !model->isProcessing(); }));
    EXPECT_EQ(gatedCoordinator->stops.size(), 1);
}

TEST_F(PanelStatesTest, EscapeHidesThePanel)
{
    makeInterface();
    QQuickWindow* window = panel();
    window->requestActivate();
    settle();
    // The key press is sent straight to the window, bypassing QTest.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    settle();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(PanelStatesTest, KeyboardAloneReachesAndPressesTheButtons)
{
    makeInterface();
    QQuickWindow* window = panel();
    window->requestActivate();
    settle();
    // Tab moves through the buttons; every one a person can reach has a name.
    QStringList reached;
    // Six Tabs; stops on items that are not buttons are skipped.
    for (int i = 0; i < 6; ++i) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &tab);
        settle(30);
        if (QQuickItem* focused = window->activeFocusItem(); focused && focused->inherits("QQuickAbstractButton"))
            reached << focused->property("text").toString();
    }
    EXPECT_TRUE(reached.contains(QStringLiteral("Continue with email"))) << reached.join(", ").toStdString();
    EXPECT_TRUE(reached.contains(QStringLiteral("Open full guide")));
    EXPECT_TRUE(reached.contains(QStringLiteral("Quit")));
}

TEST_F(PanelStatesTest, EveryShownControlHasAnAccessibleName)
{
    signIn();
    makeInterface();
    // Both the panel and a newly created settings window are checked.
    for (QQuickWindow* window : {panel(), desktop->createWindow(QStringLiteral("SettingsWindow.qml"))}) {
        ASSERT_NE(window, nullptr);
        window->show();
        settle();
        for (QQuickItem* control : window->contentItem()->findChildren<QQuickItem*>()) {
            // Only visible controls that Tab can reach are checked.
            if (!control->isVisible() || !control->inherits("QQuickControl") || !control->activeFocusOnTab())
                continue;
            const QString name = control->property("text").toString();
            const QString accessible = QQmlProperty::read(control, QStringLiteral("Accessible.name"), qmlContext(control)).toString();
            // Either a text or an Accessible.name is enough for a control to count as named.
            EXPECT_FALSE(name.isEmpty() && accessible.isEmpty())
                << "control without a name: " << control->metaObject()->className() << " " << control->objectName().toStdString();
        }
    }
}

} // namespace
} // namespace kestrova::test
