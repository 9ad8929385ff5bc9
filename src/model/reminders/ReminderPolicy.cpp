/*
 * Pure decision helpers: decide applies the reminder rules to a gathered context, and
 * detectMeetingAppBundleID picks a meeting application from process information.
 */
#include "model/reminders/ReminderPolicy.h"

namespace kestrova {

std::optional<QString> ReminderPolicy::decide(const ReminderContext& context, const QDateTime& now)
{
    if (context.isRecording)
        return std::nullopt;
    if (!context.hasScreenRecordingPermission)
        return std::nullopt;
    // Strict comparison: at the exact dismissedUntil moment the suppression is already over.
    if (context.dismissedUntil && *context.dismissedUntil > now)
        return std::nullopt;
    if (!context.meetingAppBundleID)
        return std::nullopt;
    if (!context.hasSustainedAudioActivity)
        return std::nullopt;
    // lastShownAt is deliberately not a rule: a new report of speech shows the
    // prompt again at once.
    return reminderMessage;
}

std::optional<QString> ReminderMeetingAppPolicy::detectMeetingAppBundleID(
    const std::optional<QString>& frontmostAppBundleID, const QStringList& runningAppBundleIDs,
    const QSet<QString>& knownMeetingApps)
{
    // The frontmost app wins even when an earlier running entry also counts; no match, or an empty
    // list, gives nullopt.
    if (frontmostAppBundleID && knownMeetingApps.contains(*frontmostAppBundleID))
        return frontmostAppBundleID;
    for (const QString& identity : runningAppBundleIDs) {
        if (knownMeetingApps.contains(identity))
            return identity;
    }
    return std::nullopt;
}

} // namespace kestrova
