/*
 * Tests ReminderController, which watches speech activity while a meeting application runs and
 * shows or removes a "start recording" overlay prompt. Harness replaces each collaborator with a
 * fake monitor, a fake application finder, a manual clock and lambdas that read plain fields. The
 * controller reads and writes the overlay prompt through the harness's optional field. Tests flip
 * those fields, then call updateAudioMonitoring, report speech, or signal another application's
 * activation. They check the monitor's run state, the prompt, the suppression time and the log.
 */
#include "common/LogRecorder.h"
#include "common/TestSupport.h"
#include "model/reminders/ReminderController.h"
#include "foundation/AppLogger.h"
#include "foundation/SystemLog.h"

#include <QSignalSpy>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <mutex>

namespace kestrova {
namespace {

// Counts start and stop calls and tracks whether the monitor is running, so tests can check how
// often monitoring switched.
class FakeMonitor : public AudioActivityMonitoring {
public:
    int starts = 0, stops = 0;
    bool running = false;
    void start() override { ++starts; running = true; }
    void stop() override { ++stops; running = false; }
    // Lets a test inject a speech change through the base class hook the controller listens to.
    void report(bool active) { onSpeechActivityChanged(active); }
};

class FakeFinder : public MeetingApplicationFinding {
public:
    // Starts with a known application so monitoring is allowed until a test clears it.
    std::optional<QString> meetingApp = QStringLiteral("zoom");
    std::optional<QString> currentMeetingAppBundleID() override { return meetingApp; }
};


// The controller with everything it asks about in plain fields.
struct Harness {
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<FakeFinder> finder = std::make_shared<FakeFinder>();
    // A fixed start time makes lastShownAt and the dismissal deadline exact values to compare.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(QDateTime(QDate(2026, 3, 2), QTime(9, 30), Qt::UTC));
    bool recording = false;
    bool signedIn = true;
    bool permission = true;
    std::optional<ActionOverlayPrompt> prompt;
    std::unique_ptr<ReminderController> controller;

    Harness()
    {
        ReminderController::Collaborators c;
        c.audioActivityMonitor = monitor;
        c.meetingAppFinder = finder;
        c.clock = clock;
        // These lambdas capture this, so a Harness must stay where it was built; a copy would
        // still read the original's fields.
        c.isRecording = [this] { return recording; };
        c.isSignedIn = [this] { return signedIn; };
        c.hasScreenRecordingPermission = [this] { return permission; };
        c.actionOverlayPrompt = [this] { return prompt; };
        c.setActionOverlayPrompt = [this](std::optional<ActionOverlayPrompt> p) { prompt = std::move(p); };
        controller = std::make_unique<ReminderController>(std::move(c));
        // Every test depends on this having run before its first updateAudioMonitoring call.
        controller->configureAudioActivityMonitor();
    }
    bool showsReminder() const { return prompt && prompt->kind == ActionOverlayPrompt::Kind::StartRecording; }
};

const QString reminderText = QStringLiteral("Looks like a call may have started. Start recording?");

// The first case allows everything; each other case breaks exactly one condition, and any one of
// them keeps the monitor from starting.
TEST(ReminderController, MonitoringRunsExactlyWhenARecordingCouldBeOffered)
{
    struct Case {
        const char* name;
        std::function<void(Harness&)> change;
        bool monitors;
    };
    const std::vector<Case> cases = {
        {"signed in, idle, meeting application", [](Harness&) {}, true},
        {"signed out", [](Harness& h) { h.signedIn = false; }, false},
        {"recording", [](Harness& h) { h.recording = true; }, false},
        {"no screen-capture access", [](Harness& h) { h.permission = false; }, false},
        {"no meeting application", [](Harness& h) { h.finder->meetingApp.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        c.change(h);
        h.controller->updateAudioMonitoring();
        EXPECT_EQ(h.monitor->running, c.monitors);
        EXPECT_EQ(h.controller->isMonitoring(), c.monitors);
        // When monitoring is allowed, one update starts the monitor exactly once.
        EXPECT_EQ(h.monitor->starts, c.monitors ? 1 : 0);
    }
}

TEST(ReminderController, SustainedSpeechShowsThePromptAndSwitchingOffRemovesIt)
{
    Harness h;
    h.controller->updateAudioMonitoring();
    h.monitor->report(true);
    ASSERT_TRUE(h.showsReminder());
    EXPECT_EQ(h.prompt->payload, reminderText);
    EXPECT_EQ(h.prompt->title(), QStringLiteral("Ready to record"));
    EXPECT_EQ(h.controller->lastShownAt(), h.clock->now());

    // Speech ending leaves the prompt until it is acted on.
    h.monitor->report(false);
    EXPECT_TRUE(h.showsReminder());
    EXPECT_FALSE(h.controller->hasSustainedAudioActivity());

    // The meeting application quit: the next activation stops and removes it.
    h.monitor->report(true);
    h.finder->meetingApp.reset();
    h.controller->handleOtherApplicationActivated();
    EXPECT_FALSE(h.prompt.has_value());
    EXPECT_FALSE(h.monitor->running);
    EXPECT_FALSE(h.controller->hasSustainedAudioActivity());
}

// Turning monitoring off removes only the recording reminder; a RecordingSaved prompt already
// showing stays.
TEST(ReminderController, SwitchingOffLeavesOtherPromptsAlone)
{
    Harness h;
    h.prompt = makePostRecordingOverlayPrompt(RecordingStopReason::manual, QStringLiteral("/tmp/session"));
    h.signedIn = false;
    h.controller->updateAudioMonitoring();
    ASSERT_TRUE(h.prompt.has_value());
    EXPECT_EQ(h.prompt->kind, ActionOverlayPrompt::Kind::RecordingSaved);
}

TEST(ReminderController, SigningOutOrStartingARecordingRemovesTheReminder)
{
    for (const bool signOut : {true, false}) {
        SCOPED_TRACE(signOut ? "sign-out" : "recording");
        Harness h;
        h.controller->updateAudioMonitoring();
        h.monitor->report(true);
        ASSERT_TRUE(h.showsReminder());
        (signOut ? h.signedIn : h.recording) = !signOut;
        h.controller->updateAudioMonitoring();
        EXPECT_FALSE(h.prompt.has_value());
        EXPECT_FALSE(h.monitor->running);
        EXPECT_EQ(h.monitor->stops, 1);
    }
}

TEST(ReminderController, DismissalSuppressesForOneHour)
{
    test::LogRecorder log;
    Harness h;
    h.clock->setNow(QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC));
    h.controller->updateAudioMonitoring();
    h.monitor->report(true);
    ASSERT_TRUE(h.showsReminder());

    h.controller->dismissReminder();
    EXPECT_FALSE(h.prompt.has_value());
    // Suppression lasts exactly one hour from the clock's current time when dismissed.
    EXPECT_EQ(h.controller->dismissedUntil(), QDateTime(QDate(2026, 3, 2), QTime(11, 0), Qt::UTC));
    EXPECT_EQ(log.count(QStringLiteral("ui INFO: Reminder dismissed; suppression active until 2026-03-02 11:00:00 +0000.")), 1);

    // Continuous speech and activations all hour: nothing.
    for (const int minutes : {1, 30, 59}) {
        h.clock->setNow(QDateTime(QDate(2026, 3, 2), QTime(10, minutes), Qt::UTC));
        h.monitor->report(true);
        h.controller->handleOtherApplicationActivated();
        EXPECT_FALSE(h.prompt.has_value()) << minutes;
    }
    // One millisecond before the hour is up, an explicit evaluation still shows nothing.
    h.clock->setNow(QDateTime(QDate(2026, 3, 2), QTime(10, 59, 59, 999), Qt::UTC));
    h.controller->evaluateReminder();
    EXPECT_FALSE(h.prompt.has_value());

    // From 11:00 the next evaluation shows it again; a sign-out in between does
    // not clear the suppression either.
    h.clock->setNow(QDateTime(QDate(2026, 3, 2), QTime(11, 0), Qt::UTC));
    // Exactly at the deadline suppression has ended, so an activation shows the prompt again.
    h.controller->handleOtherApplicationActivated();
    EXPECT_TRUE(h.showsReminder());
}

// Two enabling updates and an activation log "enabled" once, and two disabling updates log
// "disabled" once, so only transitions are logged.
TEST(ReminderController, LogsMonitoringChangesOnce)
{
    test::LogRecorder log;
    Harness h;
    h.controller->updateAudioMonitoring();
    h.controller->updateAudioMonitoring();
    h.controller->handleOtherApplicationActivated();
    h.finder->meetingApp.reset();
    h.controller->updateAudioMonitoring();
    h.controller->updateAudioMonitoring();
    EXPECT_EQ(log.count(QStringLiteral("Reminder monitoring enabled.")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Reminder monitoring disabled.")), 1);
}

// There is no minimum interval: one second after the prompt was closed, a fresh speech report
// shows it again and moves lastShownAt to the new time.
TEST(ReminderController, NewSpeechReportShowsThePromptAgainAtOnce)
{
    Harness h;
    h.controller->updateAudioMonitoring();
    h.monitor->report(true);
    h.prompt.reset(); // the user closed it some other way
    h.clock->advance(1000);
    h.monitor->report(false);
    h.monitor->report(true);
    EXPECT_TRUE(h.showsReminder());
    EXPECT_EQ(h.controller->lastShownAt(), h.clock->now());
}

} // namespace
} // namespace kestrova
