#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrova {

// Everything one reminder decision looks at, gathered fresh each time.
struct ReminderContext {
    bool isRecording = false;
    bool hasScreenRecordingPermission = false;
    std::optional<QString> meetingAppBundleID;
    bool hasSustainedAudioActivity = false;
    std::optional<QDateTime> dismissedUntil;
    std::optional<QDateTime> lastShownAt;
};

namespace ReminderPolicy {

inline const QString reminderMessage = QStringLiteral("Looks like a call may have started. Start recording?");

// The message to offer, or nothing; the first rule that says no wins.
std::optional<QString> decide(const ReminderContext& context, const QDateTime& now);

} // namespace ReminderPolicy

namespace ReminderMeetingAppPolicy {

// The frontmost application when it counts, else the first of the running
// list (in its order) that counts. Identities compare exactly, letter case
// included.
std::optional<QString> detectMeetingAppBundleID(const std::optional<QString>& frontmostAppBundleID,
                                                const QStringList& runningAppBundleIDs,
                                                const QSet<QString>& knownMeetingApps);

} // namespace ReminderMeetingAppPolicy

} // namespace kestrova
