/*
 * Tests the pure decision rules behind reminders. ReminderPolicy::decide takes a ReminderContext
 * and the current time and returns the reminder message or nothing. allowing() builds a context
 * where every rule passes; each case changes one or two fields.
 * ReminderMeetingAppPolicy::detectMeetingAppBundleID picks a known meeting application from the
 * frontmost application and the running list.
 */
#include "model/reminders/ReminderPolicy.h"

#include <QTimeZone>
#include <gtest/gtest.h>

namespace kestrova {
namespace {

const QDateTime tenOClock = QDateTime(QDate(2026, 3, 2), QTime(10, 0), Qt::UTC);

// Leaves isRecording, dismissedUntil and lastShownAt at their defaults, which the "everything
// holds" case expects to allow a reminder.
ReminderContext allowing()
{
    ReminderContext context;
    context.hasScreenRecordingPermission = true;
    context.meetingAppBundleID = QStringLiteral("zoom");
    context.hasSustainedAudioActivity = true;
    return context;
}

TEST(ReminderPolicy, FirstMatchingRuleWins)
{
    struct Case {
        const char* name;
        std::function<void(ReminderContext&)> change;
        bool reminds;
    };
    const std::vector<Case> cases = {
        {"everything holds", [](ReminderContext&) {}, true},
        {"recording", [](ReminderContext& c) { c.isRecording = true; }, false},
        {"no screen-capture access", [](ReminderContext& c) { c.hasScreenRecordingPermission = false; }, false},
        {"dismissed until later", [](ReminderContext& c) { c.dismissedUntil = tenOClock.addSecs(1); }, false},
        {"dismissed until exactly now has ended", [](ReminderContext& c) { c.dismissedUntil = tenOClock; }, true},
        {"dismissal in the past", [](ReminderContext& c) { c.dismissedUntil = tenOClock.addSecs(-1); }, true},
        {"no meeting application", [](ReminderContext& c) { c.meetingAppBundleID.reset(); }, false},
        {"no sustained speech", [](ReminderContext& c) { c.hasSustainedAudioActivity = false; }, false},
        // Shown a second ago: no minimum interval.
        {"just shown", [](ReminderContext& c) { c.lastShownAt = tenOClock.addSecs(-1); }, true},
        // Rules before the meeting application and speech decide even when those fail too.
        {"recording and silent", [](ReminderContext& c) { c.isRecording = true; c.hasSustainedAudioActivity = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReminderContext context = allowing();
        c.change(context);
        const auto message = ReminderPolicy::decide(context, tenOClock);
        // Every blocked case yields no message at all, not an empty one.
        EXPECT_EQ(message.has_value(), c.reminds);
        if (message) {
            EXPECT_EQ(*message, QStringLiteral("Looks like a call may have started. Start recording?"));
        }
    }
}

TEST(ReminderMeetingAppPolicy, DetectsFrontmostBeforeRunningInListOrder)
{
    // Both short names and reverse-domain IDs are known, so matching works for either form.
    const QSet<QString> known = {QStringLiteral("zoom"), QStringLiteral("slack"), QStringLiteral("us.zoom.Zoom"),
                                 QStringLiteral("com.slack.Slack")};
    struct Case {
        const char* name;
        std::optional<QString> frontmost;
        QStringList running;
        std::optional<QString> expected;
    };
    // A known frontmost application wins. Otherwise the first known entry in list order does: with
    // firefox in front and running bash, slack, zoom, the answer is slack, not zoom.
    const std::vector<Case> cases = {
        {"frontmost zoom, slack running", QStringLiteral("zoom"), {"bash", "slack", "zoom"}, QStringLiteral("zoom")},
        {"browser in front: first of the running list", QStringLiteral("firefox"), {"bash", "slack", "zoom"}, QStringLiteral("slack")},
        {"running order decides", std::nullopt, {"zoom", "slack"}, QStringLiteral("zoom")},
        {"case differs", QStringLiteral("Zoom"), {"SLACK", "us.zoom.zoom"}, std::nullopt},
        {"flatpak id counts", std::nullopt, {"bwrap", "us.zoom.Zoom"}, QStringLiteral("us.zoom.Zoom")},
        {"executable name of a flatpak id does not", std::nullopt, {"Slack"}, std::nullopt},
        {"nothing known", QStringLiteral("bash"), {"bash", "kestrova"}, std::nullopt},
        {"no frontmost (Wayland)", std::nullopt, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReminderMeetingAppPolicy::detectMeetingAppBundleID(c.frontmost, c.running, known), c.expected);
    }
}

} // namespace
} // namespace kestrova
