/*
 * Tests what the model does when it is built and through the settings it exposes. This covers
 * first launch, restoring the saved queue and session with log order, output folders and queue
 * files that cannot be used, launch at login, the output folder choice, change signals, the gain
 * range, and presenter updates. It also covers menu actions, recovery of a recording left
 * unfinished, and how the local service start gates sign-in. Each test prepares files, settings or
 * stores through ModelFixture before makeModel or a directly built AppModel, because most of this
 * happens during construction. queuedJob and leaveUnfinishedSession build the inputs that restore
 * and recovery read.
 */
#include "ModelFixture.h"

#include "recording/MonoFileWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <limits>

using namespace kestrova;
using namespace kestrova::test;

namespace {

class AppModelStartup : public ModelFixture { };

// Builds a minimal job with a fresh id; its start and stop are 30 seconds apart.
PendingUploadJob queuedJob(const QString& session)
{
    PendingUploadJob job;
    job.id = QUuid::createUuid();
    job.sessionDirectoryPath = session;
    job.exportFilePath = session + QStringLiteral("/recording_stereo.m4a");
    job.startedAt = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    job.stoppedAt = job.startedAt.addSecs(30);
    return job;
}

} // namespace

TEST_F(AppModelStartup, FirstLaunchStartsReadyAndSignedOutWithAnEmptyQueue)
{
    AppModel& m = makeModel();
    EXPECT_EQ(m.statusLine(), QStringLiteral("Ready"));
    EXPECT_EQ(m.authState(), AuthState::signedOut);
    EXPECT_TRUE(m.pendingUploads().isEmpty());
    EXPECT_FALSE(m.isRecording() || m.isProcessing() || m.isStartingRecording());
    // The model starts signed out, so recording cannot start.
    EXPECT_FALSE(m.canStartRecording());
    EXPECT_FALSE(m.launchAtLogin());
    EXPECT_EQ(m.outputDirectoryPath(), outputDirectory());
    EXPECT_TRUE(QDir(outputDirectory()).exists());
    EXPECT_TRUE(QDir(configuration.appSupportDirectory()).exists());
    // Nothing is written back at start-up.
    EXPECT_FALSE(QFile::exists(configuration.appSupportDirectory() + QStringLiteral("/pending_uploads.json")));
}

TEST_F(AppModelStartup, StepsRunInOrderAndTheQueueAndSessionAreRestored)
{
    signIn(QStringLiteral("ana@example.com"));
    // The queue is saved before the model exists, so it is loaded during construction.
    queueStore->save({queuedJob(QStringLiteral("/s/1")), queuedJob(QStringLiteral("/s/2"))});
    // The microphones are given out of order, and the model lists Alpha first.
    microphones = {{QStringLiteral("b"), QStringLiteral("beta")}, {QStringLiteral("a"), QStringLiteral("Alpha")}};

    AppModel& m = makeModel();
    EXPECT_EQ(m.pendingUploads().size(), 2);
    EXPECT_EQ(m.authState(), AuthState::signedIn);
    EXPECT_EQ(m.signedInEmail(), QStringLiteral("ana@example.com"));
    // A single install of tokens gives generation 1.
    EXPECT_EQ(m.account()->sessionGeneration(), 1u);
    EXPECT_TRUE(m.canStartRecording());
    ASSERT_EQ(m.availableMicrophones().size(), 2);
    EXPECT_EQ(m.availableMicrophones().first().name, QStringLiteral("Alpha"));

    const QString initialized = QStringLiteral("[INFO] [lifecycle] App initialized. Pending uploads loaded: 2. Log file: ")
        + configuration.appSupportDirectory() + QStringLiteral("/logs/app.log");
    const int initializedAt = indexOfLog(initialized);
    const int installedAt = indexOfLog(QStringLiteral("[INFO] [auth] Installed session tokens. generation=1 expires_at="));
    const int restoredAt = indexOfLog(QStringLiteral("[INFO] [auth] Restored session for ana@example.com."));
    ASSERT_GE(initializedAt, 0);
    // Initialization is logged before the tokens are installed, and installing is logged before
    // the restored-session line.
    EXPECT_LT(initializedAt, installedAt);
    EXPECT_LT(installedAt, restoredAt);
    // The expiry log line reports 3600 seconds left and not expired.
    EXPECT_GE(indexOfLog(QStringLiteral("seconds_until_expiry=3600 expired=false")), 0);
}

TEST_F(AppModelStartup, SignedOutStartLogsThatNoSessionWasFound)
{
    makeModel();
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [auth] No stored session found. App starts signed out.")), 0);
    // Even with no session, clearing the tokens counts as generation 1.
    EXPECT_GE(indexOfLog(QStringLiteral("Cleared session tokens. generation=1 previous=session=nil")), 0);
}

TEST_F(AppModelStartup, AnOutputFolderThatCannotBeCreatedIsReportedAndStartUpGoesOn)
{
    // The parent folder is made first, then a plain file takes the output folder's path. Creating
    // the output folder fails while the support folder still works.
    QDir().mkpath(root.filePath(QStringLiteral("docs")));
    QFile blocker(outputDirectory());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    signIn();
    queueStore->save({queuedJob(QStringLiteral("/s/1"))});

    AppModel& m = makeModel();
    EXPECT_TRUE(m.statusLine().startsWith(QStringLiteral("Cannot prepare local folders: "))) << m.statusLine().toStdString();
    EXPECT_GE(indexOfLog(QStringLiteral("[ERROR] [lifecycle] Failed to prepare local folders: ")), 0);
    EXPECT_EQ(m.pendingUploads().size(), 1);
    EXPECT_EQ(m.authState(), AuthState::signedIn);
    EXPECT_TRUE(QDir(configuration.appSupportDirectory()).exists());
}

TEST_F(AppModelStartup, AnUnreadableQueueFileStartsEmptyAndIsKeptAside)
{
    QDir().mkpath(configuration.appSupportDirectory());
    QFile file(configuration.appSupportDirectory() + QStringLiteral("/pending_uploads.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A record whose id is a number cannot be decoded, so the whole file counts as unreadable.
    file.write("[{\"id\": 1}]");
    file.close();

    AppModel& m = makeModel();
    EXPECT_TRUE(m.pendingUploads().isEmpty());
    EXPECT_EQ(m.statusLine(), QStringLiteral("Ready"));
    // The unreadable file is moved aside under a name starting pending_uploads.json.corrupt-, and
    // exactly one such file is expected.
    const QStringList aside = QDir(configuration.appSupportDirectory())
                                  .entryList({QStringLiteral("pending_uploads.json.corrupt-*")}, QDir::Files);
    EXPECT_EQ(aside.size(), 1);
}

TEST_F(AppModelStartup, LaunchAtLoginReflectsAndChangesTheAutostartEntry)
{
    AppModel& m = makeModel();
    // The spy watches only the first model, so after the reset the count stays at the one change
    // made there.
    QSignalSpy spy(&m, &AppModel::launchAtLoginChanged);
    m.setLaunchAtLogin(true);
    EXPECT_TRUE(m.launchAtLogin());
    EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("autostart/kestrova.desktop"))));
    model.reset();
    // A new model reads the state back from the autostart desktop file.
    EXPECT_TRUE(makeModel().launchAtLogin());
    model->setLaunchAtLogin(false);
    EXPECT_FALSE(model->launchAtLogin());
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(AppModelStartup, FailedLaunchAtLoginChangeShowsTheRealStateAndTheReason)
{
    // A file named autostart blocks creating the autostart folder, so the change fails and the
    // getter still reads false.
    QFile blocker(root.filePath(QStringLiteral("autostart")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppModel& m = makeModel();
    m.setLaunchAtLogin(true);
    EXPECT_FALSE(m.launchAtLogin());
    EXPECT_TRUE(m.statusLine().startsWith(QStringLiteral("Cannot change launch at login: "))) << m.statusLine().toStdString();
}

TEST_F(AppModelStartup, ChoosingAnOutputFolderSavesItAndCancellingChangesNothing)
{
    AppModel& m = makeModel();
    // A nullopt answer from the chooser is a cancel.
    chooser->answer = std::nullopt;
    m.chooseOutputDirectory();
    EXPECT_EQ(m.outputDirectoryPath(), outputDirectory());
    EXPECT_EQ(m.statusLine(), QStringLiteral("Ready"));

    const QString chosen = root.filePath(QStringLiteral("elsewhere"));
    chooser->answer = chosen;
    m.chooseOutputDirectory();
    EXPECT_EQ(m.outputDirectoryPath(), chosen);
    EXPECT_EQ(m.statusLine(), QStringLiteral("Output folder updated"));
    EXPECT_EQ(storedSettings().outputDirectory, chosen);
    EXPECT_FALSE(QDir(chosen).exists()); // not created here
}

TEST_F(AppModelStartup, ChangeSignalsFireOnlyOnRealChangeAndDerivedValuesFollow)
{
    AppModel& m = makeModel();
    QSignalSpy gain(&m, &AppModel::micGainChanged);
    // Setting the current value emits nothing; setting 2.5 twice emits once.
    m.setMicGain(m.micGain());
    EXPECT_EQ(gain.count(), 0);
    m.setMicGain(2.5);
    m.setMicGain(2.5);
    EXPECT_EQ(gain.count(), 1);

    QSignalSpy saved(m.summaryInstructions(), &SummaryInstructions::summaryInstructionsSavedChanged);
    QSignalSpy draft(m.summaryInstructions(), &SummaryInstructions::defaultSummaryPromptDraftChanged);
    // An empty draft on a fresh model equals the current value, so neither signal fires.
    m.summaryInstructions()->setDefaultSummaryPromptDraft(QString());
    EXPECT_EQ(draft.count(), 0);
    EXPECT_EQ(saved.count(), 0);

    QSignalSpy canStart(&m, &AppModel::canStartRecordingChanged);
    // Installing signed-in tokens flips canStartRecording once.
    m.account()->installSessionTokens(SessionTokens{QStringLiteral("a"), QStringLiteral("r"), clock->now().addSecs(60), std::nullopt},
        AuthState::signedIn);
    EXPECT_EQ(canStart.count(), 1);
    EXPECT_TRUE(m.canStartRecording());
}

TEST_F(AppModelStartup, GainsKeepTheRangeTheStoreAndTheRecorderUse)
{
    AppModel& m = makeModel();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double set, held;
    } cases[] = {{2.25, 2.25}, {4.0, 3.0}, {-0.5, 0.0}, {nan, 3.0}, {inf, 3.0}, {-inf, 0.0}, {0.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        m.setMicGain(c.set);
        m.setSystemGain(c.set);
        EXPECT_EQ(m.micGain(), c.held);
        EXPECT_EQ(m.systemGain(), c.held);
        // Persisting after each case shows the store keeps the clamped value.
        m.persistSettings();
        // What a restart shows is what the window showed.
        EXPECT_EQ(storedSettings().micGain, c.held);
        EXPECT_EQ(storedSettings().systemGain, c.held);
    }
}

TEST_F(AppModelStartup, OverlayPromptDrivesThePresenterOnlyOnChange)
{
    // Records each visibility update. The same prompt set twice gives one call, a different prompt
    // gives another true, and nullopt gives false.
    struct CountingPresenter : ReminderPresenting {
        QList<bool> calls;
        void update(bool visible) override { calls << visible; }
    };
    auto presenter = std::make_shared<CountingPresenter>();
    auto deps = dependencies();
    deps.reminderPresenter = presenter;
    // The model is built directly so the presenter can be put into its dependencies.
    model = std::make_unique<AppModel>(configuration, deps);
    const auto prompt = makePostRecordingOverlayPrompt(std::nullopt, QStringLiteral("/s/1"));
    model->setActionOverlayPrompt(prompt);
    model->setActionOverlayPrompt(prompt);
    model->setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::captureInterrupted, "/s/1"));
    model->setActionOverlayPrompt(std::nullopt);
    EXPECT_EQ(presenter->calls, (QList<bool>{true, true, false}));
}

TEST_F(AppModelStartup, LatestSessionFolderOpensOnlyWhenKnown)
{
    AppModel& m = makeModel();
    // With no session recorded yet, the tray action opens nothing and logs nothing.
    m.openLatestSessionDirectoryFromMenuBar();
    processEventsUntil([] { return false; }, 50);
    EXPECT_TRUE(opener->opened.isEmpty());
    EXPECT_EQ(indexOfLog(QStringLiteral("Opening latest session directory from tray")), -1);

    m.openHelpGuideFromMenuBar();
    ASSERT_TRUE(processEventsUntil([this] { return !opener->opened.isEmpty(); }));
    // The help guide opens through the same opener, which shows the opener works and the empty
    // result above was the missing session.
    EXPECT_EQ(opener->opened.first(), QUrl(QStringLiteral("http://127.0.0.1:3000/help")));
}

namespace {

// A session folder as a killed application leaves it: both capture tracks,
// nothing finished.
RecordingSessionPaths leaveUnfinishedSession(const QString& outputDirectory)
{
    const RecordingSessionPaths session =
        RecordingSessionPaths::forDirectory(outputDirectory + QStringLiteral("/2025-01-31/14-05-09"), {});
    QDir().mkpath(session.artifactsDirectory);
    // Two seconds of a 440 Hz tone at 48000 Hz is 96000 samples.
    std::vector<float> tone(48000 * 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    // Only the two capture tracks are written; there is no stereo export and no metadata.
    MonoFileWriter(session.micCaptureURL, 48000, 0).append(tone);
    MonoFileWriter(session.systemCaptureURL, 48000, 0).append(tone);
    return session;
}

} // namespace

TEST_F(AppModelStartup, UnfinishedRecordingIsRecoveredAndQueued)
{
    const RecordingSessionPaths session = leaveUnfinishedSession(outputDirectory());
    AppModel& m = makeModel();
    const QString announced = QStringLiteral("Recovered an unfinished recording from 2025-01-31/14-05-09.");
    // Recovery runs after construction, so the test waits, with a limit of 20000, for the
    // announcement.
    ASSERT_TRUE(processEventsUntil([&] { return m.statusLine() == announced; }, 20000)) << m.statusLine().toStdString();
    ASSERT_EQ(m.pendingUploads().size(), 1);
    const PendingUploadJob& job = m.pendingUploads().first();
    EXPECT_EQ(job.sessionDirectoryPath, session.directory);
    EXPECT_EQ(job.exportFilePath, session.stereoURL);
    EXPECT_EQ(job.stopReason, RecordingStopReason::captureInterrupted);
    // 96000 samples at 48000 Hz give 2.0 seconds.
    EXPECT_DOUBLE_EQ(job.audioDurationSeconds, 2.0);
    EXPECT_EQ(queueStore->load().size(), 1);
    EXPECT_TRUE(QFile::exists(session.stereoURL));
    EXPECT_TRUE(QFile::exists(session.metadataURL));
    // Recovery produces the stereo export and metadata and removes the microphone capture track.
    EXPECT_FALSE(QFile::exists(session.micCaptureURL));
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [recording] ") + announced + QStringLiteral(" sessionDirectory=")
                  + session.directory), 0);

    // Finished now: the next start finds nothing to recover.
    model.reset();
    AppModel& again = makeModel();
    processEventsUntil([] { return false; }, 200);
    EXPECT_EQ(again.pendingUploads().size(), 1);
    EXPECT_EQ(again.statusLine(), QStringLiteral("Ready"));
}

TEST_F(AppModelStartup, UnfinishedRecordingStaysLocalWhenTranscriptionIsOff)
{
    AppSettings settings = storedSettings();
    settings.transcribeAfterRecording = false;
    saveSettings(settings);
    const RecordingSessionPaths session = leaveUnfinishedSession(outputDirectory());
    AppModel& m = makeModel();
    // With transcription off, recovery still runs and announces itself, but it saves the session
    // locally instead of queuing it.
    ASSERT_TRUE(processEventsUntil([&] { return m.statusLine().startsWith(QStringLiteral("Recovered")); }, 20000));
    EXPECT_TRUE(m.pendingUploads().isEmpty());
    EXPECT_EQ(m.latestSavedSessionDirectory(), session.directory);
    EXPECT_TRUE(QFile::exists(session.stereoURL));
    EXPECT_GE(indexOfLog(QStringLiteral("Skipped upload because transcription is disabled. sessionDirectory=")
                  + session.directory), 0);
}

TEST_F(AppModelStartup, TheLocalServiceStartShowsInTheStatusLineAndHoldsTheSessionTasksAndTheSignInPage)
{
    // Each case gives an optional failure for the service, the expected status line, and whether
    // account sync work runs once the service answers.
    const struct {
        std::optional<QString> failure;
        QString statusLine;
        bool syncs;
    } cases[] = {
        {std::nullopt, QStringLiteral("Ready"), true},
        {QStringLiteral("it stopped with exit code 1: Cannot listen on 127.0.0.1:3000"),
            QStringLiteral("The local Kestrova service could not start: it stopped with exit code 1: Cannot listen on 127.0.0.1:3000"),
            false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine.toStdString());
        signIn();
        auto service = std::make_shared<FakeLocalService>();
        AppModelDependencies deps = dependencies();
        deps.localService = service;
        opener->opened.clear();
        model = std::make_unique<AppModel>(configuration, std::move(deps));
        AppModel& m = *model;
        EXPECT_EQ(m.statusLine(), QStringLiteral("Starting the local Kestrova service…"));
        // Sync log lines are counted before the service answers, to see whether more appear after
        // it.
        const int syncsBefore = int(logLines().filter(QStringLiteral("account sync")).size());

        // Asked while it starts, the sign-in page waits for it.
        bool signInDone = false;
        QUrl opened;
        // The coroutine awaits the browser continuation, so it cannot finish until the service
        // answers.
        auto signIn = [&]() -> QCoro::Task<> {
            opened = co_await m.account()->continueInBrowserWhenServiceAnswers();
            signInDone = true;
        };
        auto pending = signIn();
        EXPECT_FALSE(signInDone);
        EXPECT_TRUE(opener->opened.isEmpty());

        // On success, the browser opens once and sign-in goes on. On failure, the URL is empty,
        // nothing opens, and the status shows the failure text.
        service->finish(c.failure);
        ASSERT_TRUE(processEventsUntil([&] { return signInDone; }, 5000));
        EXPECT_EQ(opened.isEmpty(), c.failure.has_value());
        EXPECT_EQ(opener->opened.size(), c.failure ? 0 : 1);
        EXPECT_EQ(m.statusLine(), c.failure ? c.statusLine : QStringLiteral("Finish sign-in in your browser."));
        // The session tasks resumed with the sign-in, at the service's answer.
        const int syncs = int(logLines().filter(QStringLiteral("account sync")).size());
        EXPECT_EQ(syncs > syncsBefore, c.syncs);
        // The model is released before the next case builds a new one.
        model.reset();
    }
}

TEST_F(AppModelStartup, AStartedLocalServiceLeavesAStatusLineSaidSinceAlone)
{
    auto service = std::make_shared<FakeLocalService>();
    AppModelDependencies deps = dependencies();
    deps.localService = service;
    model = std::make_unique<AppModel>(configuration, std::move(deps));
    EXPECT_EQ(model->statusLine(), QStringLiteral("Starting the local Kestrova service…"));
    // Signing out writes its own status line before the service answers.
    model->account()->signOut();
    const QString said = model->statusLine();
    ASSERT_NE(said, QStringLiteral("Starting the local Kestrova service…"));
    // Once the service finishes, a status line set in the meantime is left as it is.
    service->finish(std::nullopt);
    EXPECT_EQ(model->statusLine(), said);
}
