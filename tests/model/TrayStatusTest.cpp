/*
 * Tests the tray's pure TrayStatus functions on hand-built TrayStatusInput values first. Then it
 * checks the same results through AppModel properties and signals, using ModelFixture's fake
 * clock, opener, coordinator and queue store. The table cases start from a "just saved" input and
 * change one thing, and the expected primary status follows a precedence. The model tests build
 * the model after settings and sign-in are stored, and reset it between cases.
 */
#include "ModelFixture.h"

#include "model/TrayStatus.h"

#include <QSet>
#include <limits>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Gives each job distinct ids and fixed paths, with stop 60 s after start, so only status and
// lastError vary.
PendingUploadJob job(PendingUploadStatus status = PendingUploadStatus::PendingUpload,
    std::optional<QString> lastError = std::nullopt)
{
    PendingUploadJob j;
    j.id = QUuid::createUuid();
    j.sessionDirectoryPath = QStringLiteral("/tmp/session");
    j.exportFilePath = QStringLiteral("/tmp/session/recording_stereo.m4a");
    j.startedAt = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    j.stoppedAt = j.startedAt.addSecs(60);
    j.status = status;
    j.lastError = lastError;
    return j;
}

// count jobs in the default PendingUpload status with no error, for checking the count texts.
PendingUploadJobs jobs(int count)
{
    PendingUploadJobs list;
    for (int i = 0; i < count; ++i)
        list << job();
    return list;
}

// Used as both status line and saved notice, because the saved state needs the two to match;
// StatusLineMovedOn breaks that.
const QString kNotice = QStringLiteral("Saved Jan 1, 10:00.");

// Holds the notice, a matching status line and a saved folder: the three conditions the saved
// state needs.
TrayStatusInput savedState()
{
    TrayStatusInput input;
    input.statusLine = kNotice;
    input.latestSavedSessionNotice = kNotice;
    input.latestSavedSessionDirectory = QStringLiteral("/tmp/session");
    return input;
}

// change edits the saved input, expected is the primary status or none, and savedBlock is whether
// the saved-session block shows.
struct PrimaryCase {
    const char* name;
    std::function<void(TrayStatusInput&)> change;
    std::optional<TrayPrimaryStatus> expected;
    bool savedBlock;
};

using K = TrayPrimaryStatus::Kind;

class TrayPrimaryStatusTable : public ::testing::TestWithParam<PrimaryCase> { };

} // namespace

// Every case starts from savedState, so a case that shows no saved status shows which condition it
// broke.
TEST_P(TrayPrimaryStatusTable, StateGivesStatus)
{
    TrayStatusInput input = savedState();
    GetParam().change(input);
    EXPECT_EQ(TrayStatus::primaryStatus(input), GetParam().expected);
    EXPECT_EQ(TrayStatus::showsLatestSavedSessionBlock(input), GetParam().savedBlock);
}

// TrayPrimaryStatus is kind, title, detail and two flags, the last being the retry action. Saved
// wins over processing, but one queued job replaces it. Processing wins over queued jobs and
// counts them in singular or plural. Blocked and errored jobs offer retry, and the first flag is
// set only while processing or retrying.
INSTANTIATE_TEST_SUITE_P(States, TrayPrimaryStatusTable,
    ::testing::Values(
        PrimaryCase{"SavedNoticeIsTheStatusLine", [](auto&) {}, TrayPrimaryStatus{K::saved, kNotice, {}, false, false}, true},
        // The saved state wins over processing.
        PrimaryCase{"SavedWhileProcessing", [](auto& i) { i.isProcessing = true; },
            TrayPrimaryStatus{K::saved, kNotice, {}, false, false}, true},
        PrimaryCase{"OneQueuedJobReplacesSaved", [](auto& i) { i.pendingUploads = jobs(1); },
            TrayPrimaryStatus{K::pendingUploads, QStringLiteral("Pending uploads: 1"),
                QStringLiteral("Will retry automatically in the background."), false, false},
            false},
        PrimaryCase{"StatusLineMovedOn", [](auto& i) { i.statusLine = QStringLiteral("Recording"); }, std::nullopt, false},
        PrimaryCase{"NoSavedFolder", [](auto& i) { i.latestSavedSessionDirectory.clear(); }, std::nullopt, false},
        PrimaryCase{"NoNotice", [](auto& i) { i.latestSavedSessionNotice.clear(); i.statusLine.clear(); }, std::nullopt, false},
        PrimaryCase{"ProcessingWithoutJobs",
            [](auto& i) { i.statusLine = QStringLiteral("Finalizing"); i.isProcessing = true; },
            TrayPrimaryStatus{K::processing, QStringLiteral("Processing..."), {}, true, false}, false},
        PrimaryCase{"ProcessingWithOneJob",
            [](auto& i) { i.isProcessing = true; i.pendingUploads = jobs(1); },
            TrayPrimaryStatus{K::processing, QStringLiteral("Processing..."),
                QStringLiteral("1 upload is queued for background sync."), true, false},
            false},
        PrimaryCase{"ProcessingWithThreeJobs",
            [](auto& i) { i.isProcessing = true; i.pendingUploads = jobs(3); },
            TrayPrimaryStatus{K::processing, QStringLiteral("Processing..."),
                QStringLiteral("3 uploads are queued for background sync."), true, false},
            false},
        PrimaryCase{"FailedJobOffersRetry",
            [](auto& i) { i.pendingUploads = {job(PendingUploadStatus::PendingUpload, QStringLiteral("timed out")), job()}; },
            TrayPrimaryStatus{K::pendingUploads, QStringLiteral("Pending uploads: 2"),
                QStringLiteral("Will retry automatically. You can also retry now."), false, true},
            false},
        PrimaryCase{"BlockedJobOffersRetry", [](auto& i) { i.pendingUploads = {job(PendingUploadStatus::Blocked)}; },
            TrayPrimaryStatus{K::pendingUploads, QStringLiteral("Pending uploads: 1"),
                QStringLiteral("Uploads are paused until access is active."), false, true},
            false},
        PrimaryCase{"RetryLoopRunningShowsSpinnerNoRetry",
            [](auto& i) {
                // A running retry loop overrides the blocked message and hides the retry action.
                i.isRetryingPendingJobs = true;
                i.pendingUploads = {job(PendingUploadStatus::Blocked)};
            },
            TrayPrimaryStatus{K::pendingUploads, QStringLiteral("Pending uploads: 1"),
                QStringLiteral("Syncing pending uploads\u2026"), true, false},
            false}),
    [](const auto& info) { return std::string(info.param.name); });

// The line is trimmed, and whitespace alone gives none. It is hidden while any job is queued or
// while the saved status takes its place.
TEST(TrayStatusLine, ShownOnlyWithoutPrimaryStatusAndTrimmed)
{
    struct Case {
        QString statusLine;
        bool withJob;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {QStringLiteral("  Ready \n"), false, QStringLiteral("Ready")},
        {QStringLiteral(" \n\t\r\n "), false, std::nullopt},
        {QString(), false, std::nullopt},
        {QStringLiteral("Ready"), true, std::nullopt},
    };
    for (const Case& c : cases) {
        TrayStatusInput input;
        input.statusLine = c.statusLine;
        if (c.withJob)
            input.pendingUploads = jobs(1);
        EXPECT_EQ(TrayStatus::statusLine(input), c.expected) << c.statusLine.toStdString();
    }
    EXPECT_EQ(TrayStatus::statusLine(savedState()), std::nullopt);
}

// A start needs signedIn and neither processing nor a start already in progress. Any other auth
// state refuses.
TEST(TrayCanStartRecording, OnlySignedInAndIdle)
{
    struct Case {
        AuthState auth;
        bool processing, starting, expected;
    };
    const Case cases[] = {
        {AuthState::signedIn, false, false, true},
        {AuthState::signedIn, true, false, false},
        {AuthState::signedIn, false, true, false},
        {AuthState::signedOut, false, false, false},
        {AuthState::authPending, false, false, false},
        {AuthState::reauthRequired, false, false, false},
    };
    for (const Case& c : cases) {
        TrayStatusInput input;
        input.authState = c.auth;
        input.isProcessing = c.processing;
        input.isStartingRecording = c.starting;
        EXPECT_EQ(TrayStatus::canStartRecording(input), c.expected) << authStateName(c.auth).toStdString();
    }
}

// While recording, the button stays pressable to stop in any auth state unless processing has
// begun. When idle, it follows canStartRecording.
TEST(TrayRecordButton, PressableToStopOrWhenAStartIsPossible)
{
    struct Case {
        AuthState auth;
        bool recording, processing, starting, expected;
    };
    const Case cases[] = {
        {AuthState::signedIn, false, false, false, true},
        {AuthState::signedIn, true, false, false, true},
        {AuthState::signedIn, false, false, true, false},
        {AuthState::signedIn, false, true, false, false},
        {AuthState::signedIn, true, true, false, false}, // stopped, being finalised
        {AuthState::reauthRequired, true, false, false, true}, // a running recording can always be stopped
        {AuthState::signedOut, false, false, false, false},
    };
    for (const Case& c : cases) {
        TrayStatusInput input;
        input.authState = c.auth;
        input.isProcessing = c.processing;
        input.isStartingRecording = c.starting;
        EXPECT_EQ(TrayStatus::recordButtonEnabled(input, c.recording), c.expected)
            << authStateName(c.auth).toStdString() << " recording=" << c.recording << " processing=" << c.processing
            << " starting=" << c.starting;
    }
}

TEST(TrayDuration, MinutesAndSecondsOfTheRoundedValue)
{
    // The value is rounded to whole seconds first: 59.6 becomes 60, giving "01:00". Minutes are
    // not capped, so 3725 gives "62:05". Negatives and NaN give "00:00".
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"}, {59.4, "00:59"}, {59.6, "01:00"}, {3725, "62:05"}, {10800, "180:00"},
        {-5, "00:00"}, {-0.4, "00:00"}, {std::numeric_limits<double>::quiet_NaN(), "00:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(TrayStatus::formatDuration(seconds), QString::fromLatin1(text)) << seconds;
}

TEST(SignedOutOnboarding, MessageNamesTheApplicationAndTheButtonFollowsTheState)
{
    // The message inserts the application name. Only the button title changes with the auth state.
    const auto pending = SignedOutOnboardingContent::make(AuthState::authPending, QStringLiteral("Kestrova"));
    EXPECT_EQ(pending.message, QStringLiteral("Finish sign-in in your browser, then come back to Kestrova."));
    EXPECT_EQ(pending.buttonTitle, QStringLiteral("Finish sign-in in browser"));
    const auto signedOut = SignedOutOnboardingContent::make(AuthState::signedOut, QStringLiteral("Other"));
    EXPECT_EQ(signedOut.message, QStringLiteral("Finish sign-in in your browser, then come back to Other."));
    EXPECT_EQ(signedOut.buttonTitle, QStringLiteral("Continue with email"));
}

// The start reminder uses accent, a manual save uses success, and both early stops use warning.
TEST(PromptSymbol, EachKindHasItsGlyphAndTone)
{
    const struct {
        ActionOverlayPrompt prompt;
        const char* tone;
    } cases[] = {
        {ActionOverlayPrompt::startRecording(QStringLiteral("m")), "accent"},
        {makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/s")), "success"},
        {makePostRecordingOverlayPrompt(RecordingStopReason::maximumDurationReached, QStringLiteral("/s")), "warning"},
        {makePostRecordingOverlayPrompt(RecordingStopReason::captureInterrupted, QStringLiteral("/s")), "warning"},
    };
    QSet<QString> glyphs;
    for (const auto& c : cases) {
        EXPECT_EQ(c.prompt.tone(), QString::fromLatin1(c.tone)) << c.prompt.kindName().toStdString();
        EXPECT_FALSE(c.prompt.glyph().isEmpty());
        glyphs << c.prompt.glyph();
    }
    // Four distinct glyphs for four prompts means no two kinds share one, including the two
    // warning kinds.
    EXPECT_EQ(glyphs.size(), 4) << "every kind is told apart by its symbol";
}

// The result is the difference in milliseconds as seconds: 90500 ms gives 90.5. It is absent when
// not recording or when the start is invalid.
TEST(TrayElapsedSeconds, AbsentWhenIdleAndNeverNegative)
{
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
    EXPECT_EQ(TrayStatus::recordingElapsedSeconds(true, start, start.addMSecs(90500)), 90.5);
    EXPECT_EQ(TrayStatus::recordingElapsedSeconds(false, start, start.addSecs(10)), std::nullopt);
    EXPECT_EQ(TrayStatus::recordingElapsedSeconds(true, QDateTime(), start), std::nullopt);
    // The wall clock was set back after the start.
    EXPECT_EQ(TrayStatus::recordingElapsedSeconds(true, start, start.addSecs(-300)), 0.0);
}

// MARK: - Through the model

namespace {

class AppModelTray : public ModelFixture {
protected:
    // Settings and sign-in are stored before makeModel, so the model is built with them.
    AppModel& signedInModel(bool transcribe = true)
    {
        AppSettings settings = storedSettings();
        settings.transcribeAfterRecording = transcribe;
        saveSettings(settings);
        signIn();
        return makeModel();
    }
};

} // namespace

TEST_F(AppModelTray, QueueFileAtStartGivesPendingUploadsStatus)
{
    // The queue is written before the model exists, so the model's start-up load is what finds the
    // blocked job.
    queueStore->save({job(PendingUploadStatus::Blocked)});
    AppModel& m = signedInModel();
    ASSERT_EQ(m.pendingUploadCount(), 1);
    const QVariant value = m.property("trayPrimaryStatus");
    ASSERT_TRUE(value.canConvert<TrayPrimaryStatus>());
    const auto status = value.value<TrayPrimaryStatus>();
    EXPECT_EQ(status.kindName(), QStringLiteral("pendingUploads"));
    EXPECT_EQ(status.title, QStringLiteral("Pending uploads: 1"));
    EXPECT_TRUE(status.showsRetryAction);
    // With a primary status shown, the plain status line is empty.
    EXPECT_EQ(m.property("trayStatusLine").toString(), QString());
}

TEST_F(AppModelTray, SavedRecordingNotifiesAndShowsSavedBlockThenRecordingClearsIt)
{
    // Transcription is off, so stopping leaves the model in the saved state these checks expect.
    AppModel& m = signedInModel(false);
    EXPECT_EQ(m.property("trayStatusLine").toString(), QStringLiteral("Ready"));
    EXPECT_TRUE(m.property("trayPrimaryStatus").isNull());
    QSignalSpy primary(&m, &AppModel::trayPrimaryStatusChanged);
    QSignalSpy line(&m, &AppModel::trayStatusLineChanged);
    QSignalSpy saved(&m, &AppModel::showsLatestSavedSessionBlockChanged);
    QSignalSpy elapsed(&m, &AppModel::recordingElapsedSecondsChanged);

    start();
    EXPECT_EQ(m.property("recordingElapsedSeconds").toDouble(), 0.0);
    clock->advance(-60000); // the wall clock is set back while recording
    // Net time is 60 s behind the start here, and the elapsed value clamps to 0.
    EXPECT_EQ(m.recordingElapsedSeconds(), 0.0);
    clock->advance(120000);
    // After +120000 ms the clock is 60000 ms past the start: 60.0.
    EXPECT_EQ(m.recordingElapsedSeconds(), 60.0);
    EXPECT_GE(elapsed.count(), 1);
    stop();
    EXPECT_TRUE(m.property("recordingElapsedSeconds").isNull());

    ASSERT_TRUE(m.showsLatestSavedSessionBlock());
    EXPECT_EQ(m.trayPrimaryStatus()->kind, TrayPrimaryStatus::Kind::saved);
    EXPECT_EQ(m.trayPrimaryStatus()->title, m.latestSavedSessionNotice());
    EXPECT_FALSE(m.trayStatusLine());
    // The saved block turned on once, on stop.
    EXPECT_EQ(saved.count(), 1);
    EXPECT_GE(primary.count(), 1);
    EXPECT_GE(line.count(), 1);

    // A new recording replaces the status line, so the saved block goes.
    start();
    EXPECT_FALSE(m.showsLatestSavedSessionBlock());
    // The second change is the block turning off.
    EXPECT_EQ(saved.count(), 2);
    stop();
}

// Each case starts from a fresh model with the given prompt and presses one action. Primary on a
// post-recording prompt opens its folder, and primary on the reminder starts recording. No case
// leaves the prompt in place.
TEST_F(AppModelTray, PromptActions)
{
    struct Case {
        const char* name;
        std::optional<ActionOverlayPrompt> prompt;
        bool primary;
        bool promptRemains;
        QList<QUrl> opened;
        bool recordingStarted;
    };
    const QString folder = QStringLiteral("/tmp/sessions/2026-01-01/10-00-00");
    const auto saved = makePostRecordingOverlayPrompt(RecordingStopReason::manual, folder);
    const auto limit = makePostRecordingOverlayPrompt(RecordingStopReason::maximumDurationReached, folder);
    const auto interrupted = makePostRecordingOverlayPrompt(RecordingStopReason::captureInterrupted, folder);
    const auto reminder = ActionOverlayPrompt::startRecording(QStringLiteral("Zoom is using your microphone."));
    const QList<Case> cases = {
        {"NoPromptPrimary", std::nullopt, true, false, {}, false},
        {"NoPromptSecondary", std::nullopt, false, false, {}, false},
        {"SavedOpen", saved, true, false, {QUrl::fromLocalFile(folder)}, false},
        {"LimitOpen", limit, true, false, {QUrl::fromLocalFile(folder)}, false},
        {"InterruptedOpen", interrupted, true, false, {QUrl::fromLocalFile(folder)}, false},
        {"SavedDismiss", saved, false, false, {}, false},
        {"InterruptedDismiss", interrupted, false, false, {}, false},
        // Starting the recording takes the reminder away.
        {"ReminderStart", reminder, true, false, {}, true},
        {"ReminderDismiss", reminder, false, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the last case's model so signedInModel builds a new one, and clears the fakes'
        // records.
        model.reset();
        opener->opened.clear();
        coordinator->starts.clear();
        AppModel& m = signedInModel();
        m.setActionOverlayPrompt(c.prompt);
        if (c.primary)
            QMetaObject::invokeMethod(&m, "handleActionOverlayPrimaryAction");
        else
            QMetaObject::invokeMethod(&m, "handleActionOverlaySecondaryAction");
        // A start finishes through the event loop. For cases that do not start, the condition
        // holds at once.
        ASSERT_TRUE(processEventsUntil([&] { return !c.recordingStarted || m.isRecording(); }));
        EXPECT_EQ(m.actionOverlayPrompt().has_value(), c.promptRemains);
        EXPECT_EQ(opener->opened, c.opened);
        EXPECT_EQ(coordinator->starts.size(), c.recordingStarted ? 1 : 0);
        if (!c.opened.isEmpty()) {
            EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [ui] Opening session directory: ") + folder), 0);
        }
        // Stops any recording so the next case starts idle.
        if (m.isRecording())
            stop();
    }
}

// The ticker runs only while recording and while at least one watcher is registered. Watchers are
// counted, so each true needs a matching false. Without a watcher, the elapsed value is computed
// when read.
TEST_F(AppModelTray, ElapsedTimeTicksOnlyForAWatcherDuringARecording)
{
    AppModel& m = signedInModel();
    QSignalSpy button(&m, &AppModel::isRecordButtonEnabledChanged);
    EXPECT_TRUE(m.isRecordButtonEnabled());
    m.watchElapsedTime(true);
    EXPECT_FALSE(m.isElapsedTickerRunning()) << "nothing to tick while idle";
    m.watchElapsedTime(false);

    start();
    // The button changes twice: disabled while the start runs, then enabled again to stop.
    EXPECT_EQ(button.count(), 2) << "disabled while starting, enabled again to stop";
    EXPECT_FALSE(m.isElapsedTickerRunning()) << "no reader: the value is computed when read";
    clock->advance(61400);
    // 61400 ms is 61.4 s, rounded to 61: "01:01".
    EXPECT_EQ(m.property("recordingElapsedText").toString(), QStringLiteral("01:01"));

    QSignalSpy elapsed(&m, &AppModel::recordingElapsedSecondsChanged);
    m.watchElapsedTime(true);
    EXPECT_TRUE(m.isElapsedTickerRunning());
    EXPECT_EQ(elapsed.count(), 1) << "a new reader gets the current value at once";
    // Two watchers are now registered, so one false leaves the ticker running.
    m.watchElapsedTime(true); // a second reader
    m.watchElapsedTime(false);
    EXPECT_TRUE(m.isElapsedTickerRunning()) << "one reader is still there";
    m.watchElapsedTime(false);
    EXPECT_FALSE(m.isElapsedTickerRunning());

    m.watchElapsedTime(true);
    // Stopping halts the ticker even though a watcher is still registered, and the elapsed text
    // empties.
    stop();
    EXPECT_FALSE(m.isElapsedTickerRunning()) << "the recording ended";
    EXPECT_EQ(m.property("recordingElapsedText").toString(), QString());
    m.watchElapsedTime(false);
}

// Setting a prompt emits one change, and the property gives a copy with its title and action
// texts.
TEST_F(AppModelTray, PromptExposedWithItsTexts)
{
    AppModel& m = signedInModel();
    QSignalSpy changed(&m, &AppModel::actionOverlayPromptChanged);
    m.setActionOverlayPrompt(makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/tmp/s")));
    const auto prompt = m.property("actionOverlayPrompt").value<ActionOverlayPrompt>();
    EXPECT_EQ(prompt.kindName(), QStringLiteral("recordingSaved"));
    EXPECT_EQ(prompt.title(), QStringLiteral("Recording saved"));
    EXPECT_EQ(prompt.primaryActionTitle(), QStringLiteral("Open folder"));
    EXPECT_EQ(changed.count(), 1);
}

// Only a manual or unknown stop raises the saved prompt. The payload is the cleaned folder:
// "/tmp/sessions//a/../b/" becomes "/tmp/sessions/b", with the double slash collapsed, "a/.."
// removed and the trailing slash dropped.
TEST_F(AppModelTray, CompletedJobRaisesSavedPromptOnlyForManualOrUnknownStops)
{
    struct Case {
        std::optional<RecordingStopReason> reason;
        std::optional<ActionOverlayPrompt::Kind> expected;
    };
    const Case cases[] = {
        {RecordingStopReason::manual, ActionOverlayPrompt::Kind::RecordingSaved},
        {std::nullopt, ActionOverlayPrompt::Kind::RecordingSaved},
        {RecordingStopReason::maximumDurationReached, std::nullopt},
        {RecordingStopReason::captureInterrupted, std::nullopt},
    };
    AppModel& m = signedInModel();
    for (const Case& c : cases) {
        // Clears the prompt so a prompt left from an earlier case cannot satisfy a case that
        // expects none.
        m.setActionOverlayPrompt(std::nullopt);
        PendingUploadJob finished = job();
        finished.sessionDirectoryPath = QStringLiteral("/tmp/sessions//a/../b/");
        finished.stopReason = c.reason;
        m.presentPostRecordingOverlayAfterPendingUploadCompletion(finished);
        ASSERT_EQ(m.actionOverlayPrompt().has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(m.actionOverlayPrompt()->kind, *c.expected);
            EXPECT_EQ(m.actionOverlayPrompt()->payload, QStringLiteral("/tmp/sessions/b"));
        }
    }
}
