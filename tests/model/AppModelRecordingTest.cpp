/*
 * Tests the recording life cycle of the model against the fixture's coordinator, consent, alert,
 * opener, sleep-preventer and clock objects. It covers refused starts, consent, permissions, start
 * failures, a good start and stop, stop failures, the capture watchdog, interruptions, the
 * maximum-duration stop, microphone fallback, authorization loss, model release and usage events.
 * Time moves by advancing the fixture clock in 250 ms steps while the event loop turns briefly, so
 * the model's polling loops see the clock change. Outcomes are read from the status line, the
 * coordinator's recorded starts and stops, the pending queue and the log, often including the
 * order of log lines.
 */
#include "ModelFixture.h"

#include "common/UsageEventRecorder.h"
#include "foundation/UsageReporting.h"

#include <mutex>

using namespace kestrova;
using namespace kestrova::test;

namespace {

class AppModelRecording : public ModelFixture {
protected:
    // Both poll intervals are set to 0.005 so the watchdog and duration loops tick within the
    // short event-loop turns of advance. signIn comes before makeModel so the model is built
    // signed in.
    AppModel& signedInModel()
    {
        signIn();
        AppModel& m = makeModel();
        m.captureWatchdogPollInterval = 0.005;
        m.maximumDurationPollInterval = 0.005;
        return m;
    }
    // Idle means none of the recording, processing or starting flags is set.
    void expectIdle(const AppModel& m)
    {
        EXPECT_FALSE(m.isRecording());
        EXPECT_FALSE(m.isProcessing());
        EXPECT_FALSE(m.isStartingRecording());
    }
    // Moves the clock in steps while the event loop turns; `feed` stands in for
    // buffers arriving from the engine.
    void advance(int seconds, const std::function<void()>& feed = {})
    {
        // Four 250 ms steps make one requested second, so advance(21) moves the clock 21000 ms in
        // 84 steps. After each step, feed runs and processEventsUntil is called with a never-true
        // predicate and a limit of 8, so it only lets queued work run.
        for (int i = 0; i < seconds * 4; ++i) {
            clock->advance(250);
            if (feed)
                feed();
            processEventsUntil([] { return false; }, 8);
        }
    }
};

} // namespace

TEST_F(AppModelRecording, StartIsRefusedWithoutAUsableSignIn)
{
    // Consent is marked unaccepted, so a start that got past the sign-in check would show the
    // notice; the count staying at 0 proves the start stopped at sign-in.
    struct Case {
        const char* name;
        std::optional<AuthState> state; // nothing: no stored session
        QString statusLine;
    };
    const Case cases[] = {
        {"SignedOut", std::nullopt, QStringLiteral("Sign in to start recording.")},
        {"AuthPending", AuthState::authPending, QStringLiteral("Sign in to start recording.")},
        {"ReauthRequired", AuthState::reauthRequired, QStringLiteral("Session expired. Sign in again.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings settings = storedSettings();
        settings.hasAcceptedRecordingConsentNotice = false;
        saveSettings(settings);
        AppModel& m = makeModel();
        // Tokens valid for 60 more seconds are installed with the case's state, so the state and
        // not the expiry decides the refusal.
        if (c.state)
            m.account()->installSessionTokens(SessionTokens{"a", "r", clock->now().addSecs(60), std::nullopt}, *c.state);
        start();
        EXPECT_EQ(m.statusLine(), c.statusLine);
        EXPECT_EQ(consent->shown, 0);
        EXPECT_TRUE(coordinator->starts.isEmpty());
        expectIdle(m);
    }
}

TEST_F(AppModelRecording, ConsentNoticeIsAskedOnceAndCancellingKeepsTheFlagUnset)
{
    AppSettings settings = storedSettings();
    settings.hasAcceptedRecordingConsentNotice = false;
    saveSettings(settings);
    AppModel& m = signedInModel();

    // Cancelling dismisses once, leaves the status at Ready and must not persist acceptance,
    // either in the model or in stored settings.
    consent->answer = RecordingConsentNoticeAlertAction::cancel;
    start();
    EXPECT_EQ(consent->shown, 1);
    EXPECT_EQ(dismisser->dismissed, 1);
    EXPECT_EQ(m.statusLine(), QStringLiteral("Ready"));
    EXPECT_FALSE(m.hasAcceptedRecordingConsentNotice());
    EXPECT_FALSE(storedSettings().hasAcceptedRecordingConsentNotice);
    EXPECT_TRUE(coordinator->starts.isEmpty());
    expectIdle(m);

    consent->answer = RecordingConsentNoticeAlertAction::agreeAndStartRecording;
    start();
    EXPECT_TRUE(m.isRecording());
    EXPECT_TRUE(storedSettings().hasAcceptedRecordingConsentNotice);
    stop();
    // After acceptance, this third start shows no notice, so the count stays at 2: one cancelled
    // showing and one accepted.
    start();
    EXPECT_EQ(consent->shown, 2);
    EXPECT_GE(indexOfLog(QStringLiteral("Recording consent notice accepted for future recordings on this computer.")), 0);
    EXPECT_GE(indexOfLog(QStringLiteral("Recording start canceled: recording consent notice was dismissed.")), 0);
}

TEST_F(AppModelRecording, RefusedMicrophoneStopsTheStartAndUnconfirmedScreenAccessGoesOn)
{
    AppModel& m = signedInModel();
    // A denied microphone blocks the start before the coordinator is ever called.
    microphoneAllowed = false;
    start();
    EXPECT_EQ(m.statusLine(), QStringLiteral("Microphone permission denied"));
    EXPECT_TRUE(coordinator->starts.isEmpty());
    expectIdle(m);
    EXPECT_GE(indexOfLog(QStringLiteral("[WARN] [recording] Recording start blocked: microphone permission denied.")), 0);

    microphoneAllowed = true;
    // Screen access that was not confirmed only logs a line, and the start goes on to capture.
    screenAllowed = false;
    start();
    EXPECT_TRUE(m.isRecording());
    EXPECT_GE(indexOfLog(QStringLiteral("Screen recording permission not preflighted; proceeding to capture attempt.")), 0);
}

TEST_F(AppModelRecording, StartFailuresLeaveNoFlagSetAndShowTheirText)
{
    struct Case {
        const char* name;
        AppError error;
        QString statusLine;
        int alertsShown;
    };
    // Each case pairs a start error with its status line and the number of access alerts it
    // raises. Per these cases, only code -3801 raises the alert, and the status stays Ready.
    const Case cases[] = {
        {"SoundServer", AppError("PulseAudio", 3, "No such entity"), "Cannot start recording: No such entity", 0},
        {"QuitAndReopen", AppError("SCStreamErrorDomain", -3818, "x"),
            "Audio capture could not start. Check that the sound server is running and the chosen microphone is "
            "connected, then fully quit and reopen Kestrova.",
            0},
        {"CannotCapture", AppError("SCStreamErrorDomain", -3803, "x"),
            "This build of Kestrova cannot capture system audio. Reinstall it from its package.", 0},
        {"AccessDenied", AppError("SCStreamErrorDomain", -3801, "x"), "Ready", 1},
    };
    AppModel& m = signedInModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is reset per case because the same model and alert object are reused across
        // cases. The start finishes asynchronously, hence the wait on isStartingRecording.
        screenAlert->shown = 0;
        coordinator->startError = c.error;
        start();
        ASSERT_TRUE(processEventsUntil([&m] { return !m.isStartingRecording(); }));
        EXPECT_EQ(m.statusLine(), c.statusLine);
        EXPECT_EQ(screenAlert->shown, c.alertsShown);
        expectIdle(m);
        // A failed start must also release sleep prevention.
        EXPECT_FALSE(sleepPreventer->preventing);
        // The failure log line is built from the error's domain, code and message.
        EXPECT_GE(indexOfLog(QStringLiteral("[ERROR] [recording] Recording start failed: domain=%1 code=%2 message=%3")
                                 .arg(c.error.domain()).arg(c.error.code()).arg(c.error.message())),
            0);
    }
}

TEST_F(AppModelRecording, AccessAlertCanOpenTheSystemSettings)
{
    AppModel& m = signedInModel();
    screenAlert->answer = ScreenRecordingPermissionAlertAction::openSettings;
    // With openSettings as the answer, the access error leads the model to open exactly one URL
    // through the opener, and the status stays Ready.
    coordinator->startError = AppError("SCStreamErrorDomain", -3801, "denied");
    start();
    ASSERT_TRUE(processEventsUntil([&m] { return !m.isStartingRecording(); }));
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(m.statusLine(), QStringLiteral("Ready"));
}

TEST_F(AppModelRecording, OutputFolderThatCannotBeMadeFailsTheStart)
{
    AppModel& m = signedInModel();
    // A plain file is put at the output folder's path, so creating the folder for the session
    // fails.
    QDir(outputDirectory()).removeRecursively();
    QFile blocker(outputDirectory());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start();
    EXPECT_TRUE(m.statusLine().startsWith(QStringLiteral("Cannot start recording: "))) << m.statusLine().toStdString();
    EXPECT_TRUE(coordinator->starts.isEmpty());
    expectIdle(m);
}

TEST_F(AppModelRecording, SuccessfulStartRecordsAndStopHandsTheResultOn)
{
    AppModel& m = signedInModel();
    // A gain set before start is passed to the coordinator with the start request. With no
    // microphone chosen, the request carries nullopt.
    m.setMicGain(1.5);
    start();
    ASSERT_TRUE(m.isRecording());
    ASSERT_EQ(coordinator->starts.size(), 1);
    EXPECT_EQ(coordinator->starts.first().microphone, std::nullopt);
    EXPECT_EQ(coordinator->starts.first().micGain, 1.5);
    EXPECT_EQ(m.statusLine(), QStringLiteral("Recording\u2026"));
    EXPECT_EQ(m.latestSessionDirectory(), coordinator->sessionDirectory);
    EXPECT_EQ(m.recordingStartedAt(), clock->now());
    EXPECT_TRUE(sleepPreventer->preventing);
    EXPECT_EQ(sleepPreventer->reason, QStringLiteral("Keep the computer awake while an active recording is running."));

    // Per the expectations, levels are clamped into 0..1 (1.7 to 1.0, -0.2 to 0.0), and a negative
    // effective gain becomes 0.0 while 2.0 stays 2.0.
    coordinator->onLevels(1.7f, -0.2f, 2.0f, -1.0f);
    EXPECT_EQ(m.micLevel(), 1.0);
    EXPECT_EQ(m.systemLevel(), 0.0);
    EXPECT_EQ(m.micEffectiveGain(), 2.0);
    EXPECT_EQ(m.systemEffectiveGain(), 0.0);

    // A second start while recording changes nothing.
    start();
    EXPECT_EQ(coordinator->starts.size(), 1);

    // After the stop, the level drops to 0 and the mic effective gain falls back to the 1.5 set
    // before start.
    stop();
    expectIdle(m);
    EXPECT_FALSE(sleepPreventer->preventing);
    EXPECT_EQ(m.micLevel(), 0.0);
    EXPECT_EQ(m.micEffectiveGain(), 1.5);
    EXPECT_EQ(m.statusLine(), QStringLiteral("Audio saved. Preparing upload\u2026"));
    EXPECT_EQ(m.pendingUploads().size(), 1);
    // Log positions prove the order started, finalized, enqueued. The finalized line must name the
    // session folder and duration=60.0.
    const int startedAt = indexOfLog(QStringLiteral("[INFO] [recording] Recording started. sessionDirectory="));
    const int finalizedAt = indexOfLog(QStringLiteral("[INFO] [recording] Recording finalized. sessionDirectory=")
        + coordinator->sessionDirectory + QStringLiteral(" duration=60.0"));
    const int enqueuedAt = indexOfLog(QStringLiteral("[INFO] [uploads] Enqueued pending upload "));
    EXPECT_GE(startedAt, 0);
    EXPECT_LT(startedAt, finalizedAt);
    EXPECT_LT(finalizedAt, enqueuedAt);
}

TEST_F(AppModelRecording, StopFailureShowsTheErrorAndQueuesNothing)
{
    AppModel& m = signedInModel();
    start();
    // The stop error is set after the start, so only the stop fails and no job is queued.
    coordinator->stopError = AppError("RecordingCoordinator", -204, "Cannot write metadata");
    stop();
    expectIdle(m);
    EXPECT_EQ(m.statusLine(), QStringLiteral("Recording stopped with error: Cannot write metadata"));
    EXPECT_TRUE(m.pendingUploads().isEmpty());
    EXPECT_GE(indexOfLog(QStringLiteral("[ERROR] [recording] Recording stop failed: Cannot write metadata")), 0);
}

TEST_F(AppModelRecording, AnEngineThatWouldNotStopKeepsTheRecordingStateSoStopCanBeRetried)
{
    AppModel& m = signedInModel();
    start();
    const QDateTime startedAt = m.recordingStartedAt();
    // An engine that fails to stop keeps the model recording, not processing, with its start time
    // and sleep prevention kept, so a later stop can still succeed.
    coordinator->stopError = AppError("RecordingCoordinator", -201, "Stop capture failed: server gone");
    // The clock moves 5 seconds, so a start time that had been reset would now differ from the
    // saved one.
    clock->advance(5000);
    stop();
    EXPECT_EQ(m.statusLine(), QStringLiteral("Recording stopped with error: Stop capture failed: server gone"));
    EXPECT_TRUE(m.isRecording());
    EXPECT_FALSE(m.isProcessing());
    EXPECT_EQ(m.recordingStartedAt(), startedAt);
    EXPECT_TRUE(sleepPreventer->preventing);

    coordinator->stopError.reset();
    stop();
    expectIdle(m);
    // Both stop attempts reach the coordinator, and only the successful second one queues a job.
    EXPECT_EQ(coordinator->stops.size(), 2);
    EXPECT_EQ(m.pendingUploads().size(), 1);
}

TEST_F(AppModelRecording, WatchdogStopsASourceThatDeliversNothing)
{
    AppModel& m = signedInModel();
    start();
    // System audio keeps arriving; the microphone has stopped delivering.
    advance(21, [this] { coordinator->onActivity(RecordingCaptureSource::system); });
    // After 21 seconds with only system activity, the watchdog must have stopped once with
    // captureInterrupted and logged that microphone audio stopped.
    ASSERT_TRUE(processEventsUntil([&m] { return !m.isRecording() && !m.isProcessing(); }));
    ASSERT_EQ(coordinator->stops, (QList<RecordingStopReason>{RecordingStopReason::captureInterrupted}));
    EXPECT_GE(indexOfLog(QStringLiteral("[ERROR] [recording] Recording capture interrupted: Recording was interrupted "
                                        "because microphone audio stopped.")),
        0);
    ASSERT_TRUE(m.actionOverlayPrompt());
    EXPECT_EQ(m.actionOverlayPrompt()->kind, ActionOverlayPrompt::Kind::RecordingInterrupted);
}

TEST_F(AppModelRecording, WatchdogLeavesQuietButDeliveringSourcesAlone)
{
    AppModel& m = signedInModel();
    start();
    // 45 seconds with both sources reporting activity shows that the watchdog reacts to missing
    // delivery, not to recording length.
    advance(45, [this] {
        coordinator->onActivity(RecordingCaptureSource::microphone);
        coordinator->onActivity(RecordingCaptureSource::system);
    });
    EXPECT_TRUE(m.isRecording());
    EXPECT_TRUE(coordinator->stops.isEmpty());
}

TEST_F(AppModelRecording, TwoInterruptionsCauseOneStop)
{
    AppModel& m = signedInModel();
    start();
    // Two interruptions back to back: the first switches to finalizing, and the second is neither
    // logged nor turned into another stop.
    coordinator->onInterruption(QStringLiteral("stream failed"));
    coordinator->onInterruption(QStringLiteral("stream failed again"));
    EXPECT_EQ(m.statusLine(), QStringLiteral(
        "Recording was interrupted by the sound server or an audio capture error. Finalizing the partial recording\u2026"));
    ASSERT_TRUE(processEventsUntil([&m] { return !m.isRecording() && !m.isProcessing(); }));
    // Extra event-loop turns give any second stop the chance to appear before the count is
    // checked.
    processEventsUntil([] { return false; }, 50);
    EXPECT_EQ(coordinator->stops.size(), 1);
    EXPECT_EQ(indexOfLog(QStringLiteral("stream failed again")), -1);
}

TEST_F(AppModelRecording, MaximumDurationStopsWithItsReason)
{
    AppModel& m = signedInModel();
    // With a limit of 5, the recording is still running after 4 seconds and has stopped after 6.
    m.maximumRecordingDuration = 5;
    start();
    bool sawMaximumText = false;
    // Connected after start so the passing maximum-length text is seen, even though later status
    // lines replace it.
    QObject::connect(&m, &AppModel::statusLineChanged, &m, [&] {
        sawMaximumText |= m.statusLine() == QStringLiteral("Maximum recording length reached. Stopping recording\u2026");
    });
    advance(4, [this] {
        coordinator->onActivity(RecordingCaptureSource::microphone);
        coordinator->onActivity(RecordingCaptureSource::system);
    });
    EXPECT_TRUE(m.isRecording());
    advance(2, [this] {
        coordinator->onActivity(RecordingCaptureSource::microphone);
        coordinator->onActivity(RecordingCaptureSource::system);
    });
    ASSERT_TRUE(processEventsUntil([&m] { return !m.isRecording() && !m.isProcessing(); }));
    EXPECT_TRUE(sawMaximumText);
    EXPECT_EQ(coordinator->stops, (QList<RecordingStopReason>{RecordingStopReason::maximumDurationReached}));
    ASSERT_EQ(m.pendingUploads().size(), 1);
    EXPECT_EQ(m.pendingUploads().first().stopReason, RecordingStopReason::maximumDurationReached);
    EXPECT_EQ(m.actionOverlayPrompt()->kind, ActionOverlayPrompt::Kind::RecordingStoppedByDurationLimit);
}

TEST_F(AppModelRecording, ElapsedTimeIsNeverNegativeAndAbsentWhenIdle)
{
    AppModel& m = signedInModel();
    EXPECT_FALSE(m.recordingElapsedSeconds());
    start();
    // Moving the clock 5 seconds before the start gives 0, not a negative value; moving it 8
    // seconds forward then puts it 3 seconds after the start.
    clock->advance(-5000);
    EXPECT_EQ(m.recordingElapsedSeconds(), 0.0);
    clock->advance(8000);
    EXPECT_EQ(m.recordingElapsedSeconds(), 3.0);
}

TEST_F(AppModelRecording, UnpluggedMicrophoneFallsBackToDefaultAndIsSaved)
{
    AppSettings settings = storedSettings();
    settings.selectedMicrophoneID = QStringLiteral("usb-mic");
    saveSettings(settings);
    // The saved choice is in the list, so it is kept when the model is built and used by the
    // start.
    microphones = {{QStringLiteral("usb-mic"), QStringLiteral("USB")}};
    AppModel& m = signedInModel();
    EXPECT_EQ(m.selectedMicrophoneID(), QStringLiteral("usb-mic"));
    start();
    EXPECT_EQ(coordinator->starts.first().microphone, QStringLiteral("usb-mic"));
    stop();

    // With the list emptied and the device-change callback fired, the choice falls back to
    // default. That choice is saved, and the next start names no microphone.
    microphones.clear();
    ASSERT_TRUE(deviceChanged);
    deviceChanged();
    EXPECT_EQ(m.selectedMicrophoneID(), QStringLiteral("default"));
    EXPECT_EQ(storedSettings().selectedMicrophoneID, QStringLiteral("default"));
    EXPECT_GE(indexOfLog(QStringLiteral("[INFO] [lifecycle] Detected audio device change. Refreshing microphones.")), 0);
    start();
    EXPECT_EQ(coordinator->starts.last().microphone, std::nullopt);
}

TEST_F(AppModelRecording, MicrophoneChoiceSurvivesAListThatCouldNotBeRead)
{
    AppSettings settings = storedSettings();
    settings.selectedMicrophoneID = QStringLiteral("usb-mic");
    saveSettings(settings);
    // At login the sound server is not up yet: no list at all.
    microphoneListReadable = false;
    // An unreadable list must not overwrite the saved choice, either in memory or in stored
    // settings.
    AppModel& m = signedInModel();
    EXPECT_EQ(m.selectedMicrophoneID(), QStringLiteral("usb-mic"));
    EXPECT_EQ(storedSettings().selectedMicrophoneID, QStringLiteral("usb-mic"));
    EXPECT_GE(indexOfLog(QStringLiteral("[WARN] [lifecycle] Cannot read the microphone list; keeping the selected microphone.")), 0);

    // The server comes up with the device: the choice is used.
    microphoneListReadable = true;
    microphones = {{QStringLiteral("usb-mic"), QStringLiteral("USB")}};
    ASSERT_TRUE(deviceChanged);
    deviceChanged();
    // Once the list is readable, the model takes it as given.
    EXPECT_EQ(m.availableMicrophones(), microphones);
    start();
    EXPECT_EQ(coordinator->starts.last().microphone, QStringLiteral("usb-mic"));
    stop();

    // The server restarts: the list cannot be read for a moment; the choice and
    // the last list stay.
    microphoneListReadable = false;
    // A later unreadable read keeps both the choice and the previous list.
    deviceChanged();
    EXPECT_EQ(m.selectedMicrophoneID(), QStringLiteral("usb-mic"));
    EXPECT_EQ(m.availableMicrophones(), microphones);
}

TEST_F(AppModelRecording, LostAuthorizationStopsTheRecording)
{
    AppModel& m = signedInModel();
    start();
    // The tokens stay the same, but the state becomes reauthRequired. The stop uses the manual
    // reason, yet no overlay prompt appears, and the status asks for sign-in again.
    m.account()->installSessionTokens(*authStore->tokens, AuthState::reauthRequired);
    m.stopActiveRecordingAfterAuthorizationLossIfNeeded(AppLogger::Category::Auth);
    ASSERT_TRUE(processEventsUntil([&m] { return !m.isRecording() && !m.isProcessing(); }));
    EXPECT_EQ(coordinator->stops, (QList<RecordingStopReason>{RecordingStopReason::manual}));
    EXPECT_EQ(m.statusLine(), QStringLiteral("Session expired. Sign in again."));
    EXPECT_FALSE(m.actionOverlayPrompt());
}

TEST_F(AppModelRecording, ReleasingTheModelEndsItsLoopsWithoutFinalizing)
{
    AppModel& m = signedInModel();
    // A watchdog timeout of 1 puts the loops' next checks inside advance(3), so an empty stop list
    // shows the loops ended with the model.
    m.captureWatchdogTimeout = 1;
    start();
    // The callbacks are copied before the model is released so they can still be called after it
    // is gone.
    auto interruption = coordinator->onInterruption;
    auto activity = coordinator->onActivity;
    model.reset();
    // Late engine callbacks and the loops' next ticks find the model gone.
    interruption(QStringLiteral("late"));
    activity(RecordingCaptureSource::microphone);
    advance(3);
    EXPECT_TRUE(coordinator->stops.isEmpty());
}

TEST_F(AppModelRecording, UsageEventsGoThroughTheReportingSeam)
{
    // The default reporter is confirmed before the recorder is installed, so the events compared
    // below come from this test.
    ASSERT_NE(dynamic_cast<NoopUsageReporter*>(UsageReporting::shared().get()), nullptr) << "off by default";
    UsageEventRecorder::Installed recorder;

    AppModel& m = signedInModel();
    start();
    stop();
    ASSERT_EQ(m.pendingUploads().size(), 1);
    m.openHelpGuide();
    m.openHelpGuideFromMenuBar();

    QList<QPair<QString, QVariantMap>> events;
    // Retry start and completion events are filtered out, so only the listed events are compared,
    // in order.
    for (const auto& e : recorder->recorded()) {
        if (e.first != QLatin1String("pending_retry_started") && e.first != QLatin1String("pending_retry_completed"))
            events << e;
    }
    const QList<QPair<QString, QVariantMap>> expected{
        {"recording_started", {{"auto_level_enabled", false}}},
        {"recording_stopped", {{"stop_reason", "manual"}, {"audio_duration_seconds", 60}}},
        {"upload_enqueued", {{"summary_mode", "default"}, {"audio_duration_seconds", 60}, {"stop_reason", "manual"}}},
        {"help_guide_opened", {{"source", "panel"}}},
        {"help_guide_opened", {{"source", "tray"}}},
    };
    ASSERT_EQ(events.size(), expected.size());
    for (qsizetype i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, expected[i].first) << i;
        // Keys must match exactly, and values are compared through toString, so a number and its
        // printed form compare equal.
        EXPECT_EQ(events[i].second.keys(), expected[i].second.keys()) << events[i].first.toStdString();
        for (auto it = expected[i].second.begin(); it != expected[i].second.end(); ++it)
            EXPECT_EQ(events[i].second.value(it.key()).toString(), it.value().toString()) << it.key().toStdString();
    }
}
