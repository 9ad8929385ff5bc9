#pragma once

#include "model/reminders/MeetingApplicationFinding.h"
#include "foundation/Clock.h"
#include "model/ActionOverlayPrompt.h"
#include "model/ModelCollaborators.h"

#include <QDateTime>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// The call reminder: runs the speech monitor while a recording could be
// offered, shows the start-recording prompt when sustained speech is heard
// with a meeting application around, and keeps a dismissal for an hour.
// Lives on the main thread; knows the rest of the model only through the
// callbacks it is given.
class ReminderController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isMonitoring READ isMonitoring NOTIFY isMonitoringChanged)
    Q_PROPERTY(bool hasSustainedAudioActivity READ hasSustainedAudioActivity NOTIFY hasSustainedAudioActivityChanged)
    Q_PROPERTY(QDateTime dismissedUntil READ dismissedUntilValue NOTIFY dismissedUntilChanged)
    Q_PROPERTY(QDateTime lastShownAt READ lastShownAtValue NOTIFY lastShownAtChanged)
    Q_PROPERTY(QString meetingAppBundleID READ meetingAppBundleIDValue NOTIFY meetingAppBundleIDChanged)

public:
    struct Collaborators {
        std::shared_ptr<AudioActivityMonitoring> audioActivityMonitor;
        std::shared_ptr<MeetingApplicationFinding> meetingAppFinder;
        std::shared_ptr<Clock> clock;
        std::function<bool()> isRecording;
        std::function<bool()> isSignedIn;
        // Checked without ever asking the user; always granted on Linux, kept
        // so a sandboxed build can gate on a portal.
        std::function<bool()> hasScreenRecordingPermission;
        std::function<std::optional<ActionOverlayPrompt>()> actionOverlayPrompt;
        std::function<void(std::optional<ActionOverlayPrompt>)> setActionOverlayPrompt;
    };

    explicit ReminderController(Collaborators collaborators, QObject* parent = nullptr);
    ~ReminderController() override;

    // Subscribes to the speech monitor's reports.
    void configureAudioActivityMonitor();
    // Starts or stops the speech monitor for the current state.
    void updateAudioMonitoring();
    // Shows the prompt when the policy says so; never hides one.
    void evaluateReminder();
    // Hides the prompt and keeps reminders away for an hour.
    Q_INVOKABLE void dismissReminder();
    // Another application came forward: the monitoring switch, then a decision.
    void handleOtherApplicationActivated();

    std::optional<QString> currentMeetingAppBundleID();

    bool isMonitoring() const { return m_isMonitoring; }
    bool hasSustainedAudioActivity() const { return m_hasSustainedAudioActivity; }
    const std::optional<QDateTime>& dismissedUntil() const { return m_dismissedUntil; }
    const std::optional<QDateTime>& lastShownAt() const { return m_lastShownAt; }
    QDateTime dismissedUntilValue() const { return m_dismissedUntil.value_or(QDateTime()); }
    QDateTime lastShownAtValue() const { return m_lastShownAt.value_or(QDateTime()); }
    QString meetingAppBundleIDValue() const { return m_meetingAppBundleID.value_or(QString()); }

    static constexpr int dismissalSeconds = 3600;

signals:
    void isMonitoringChanged();
    void hasSustainedAudioActivityChanged();
    void dismissedUntilChanged();
    void lastShownAtChanged();
    void meetingAppBundleIDChanged();

private:
    void setHasSustainedAudioActivity(bool value);
    void setIsMonitoring(bool value);
    void setMeetingAppBundleID(const std::optional<QString>& value);
    bool hasScreenRecordingPermission() const;
    bool isShowingStartRecordingPrompt() const;
    void evaluateReminder(const std::optional<QString>& meetingApp);

    Collaborators m_c;
    bool m_isMonitoring = false;
    bool m_hasLoggedMonitoringState = false;
    bool m_hasSustainedAudioActivity = false;
    std::optional<QDateTime> m_dismissedUntil;
    std::optional<QDateTime> m_lastShownAt;
    std::optional<QString> m_meetingAppBundleID;
};

} // namespace kestrova
