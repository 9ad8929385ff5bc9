/*
 * Offers to start recording when a call seems to be under way. updateAudioMonitoring runs the
 * speech monitor only while signed in, not recording, permitted and with a meeting application
 * found. Once configureAudioActivityMonitor subscribes, the monitor's reports set the
 * sustained-speech flag and trigger evaluateReminder, which gathers a ReminderContext, asks
 * ReminderPolicy::decide and shows the prompt it returns. dismissReminder hides the prompt and
 * sets the suppression time the policy reads.
 */
#include "model/reminders/ReminderController.h"

#include "model/reminders/ReminderPolicy.h"
#include "foundation/AppLogger.h"

#include <QPointer>

namespace kestrova {

namespace {

// The form a date takes in the log's dismissal line: "2026-01-01 11:00:00 +0000".
QString standardDescription(const std::optional<QDateTime>& date)
{
    // A missing or invalid date logs as "unknown"; a valid one is converted to UTC first, so the
    // suffix is always +0000.
    if (!date || !date->isValid())
        return QStringLiteral("unknown");
    return date->toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

} // namespace

ReminderController::ReminderController(Collaborators collaborators, QObject* parent)
    : QObject(parent)
    , m_c(std::move(collaborators))
{
    // A no-op monitor and the system clock fill in when absent, so later code uses both without
    // null checks; the meeting finder and the callbacks stay optional.
    if (!m_c.audioActivityMonitor)
        m_c.audioActivityMonitor = std::make_shared<NoopAudioActivityMonitor>();
    if (!m_c.clock)
        m_c.clock = Clock::system();
}

ReminderController::~ReminderController()
{
    // Both callbacks are cleared because the shared monitor and finder can outlive this
    // controller; the monitor is stopped only if this controller started it.
    if (m_c.meetingAppFinder)
        m_c.meetingAppFinder->onOtherApplicationActivated = nullptr;
    m_c.audioActivityMonitor->onSpeechActivityChanged = nullptr;
    if (m_isMonitoring)
        m_c.audioActivityMonitor->stop();
}

void ReminderController::configureAudioActivityMonitor()
{
    QPointer<ReminderController> self(this);
    // The QPointer guard makes a report arriving after destruction do nothing.
    m_c.audioActivityMonitor->onSpeechActivityChanged = [self](bool active) {
        if (!self)
            return;
        self->setHasSustainedAudioActivity(active);
        self->evaluateReminder();
    };
}

bool ReminderController::hasScreenRecordingPermission() const
{
    // No permission callback counts as granted.
    return m_c.hasScreenRecordingPermission ? m_c.hasScreenRecordingPermission() : true;
}

bool ReminderController::isShowingStartRecordingPrompt() const
{
    const auto prompt = m_c.actionOverlayPrompt ? m_c.actionOverlayPrompt() : std::nullopt;
    return prompt && prompt->kind == ActionOverlayPrompt::Kind::StartRecording;
}

std::optional<QString> ReminderController::currentMeetingAppBundleID()
{
    return m_c.meetingAppFinder ? m_c.meetingAppFinder->currentMeetingAppBundleID() : std::nullopt;
}

void ReminderController::updateAudioMonitoring()
{
    const auto meetingApp = currentMeetingAppBundleID();
    setMeetingAppBundleID(meetingApp);
    // A missing isSignedIn callback counts as signed out, a missing isRecording as not recording.
    const bool wanted = (m_c.isSignedIn && m_c.isSignedIn()) && !(m_c.isRecording && m_c.isRecording())
        && hasScreenRecordingPermission() && meetingApp.has_value();
    // One log line per change of the switch rather than per call: it runs on
    // every window activation and stream event, all day long.
    const bool logChange = !m_hasLoggedMonitoringState || wanted != m_isMonitoring;
    m_hasLoggedMonitoringState = true;
    if (wanted) {
        m_c.audioActivityMonitor->start(); // a running monitor ignores it
        setIsMonitoring(true);
        if (logChange)
            AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Reminder monitoring enabled."));
        return;
    }
    m_c.audioActivityMonitor->stop();
    setIsMonitoring(false);
    // Stopping also forgets sustained speech and withdraws a start-recording prompt; a prompt of
    // another kind stays.
    setHasSustainedAudioActivity(false);
    if (isShowingStartRecordingPrompt() && m_c.setActionOverlayPrompt)
        m_c.setActionOverlayPrompt(std::nullopt);
    if (logChange)
        AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Reminder monitoring disabled."));
}

void ReminderController::evaluateReminder()
{
    evaluateReminder(currentMeetingAppBundleID());
}

void ReminderController::evaluateReminder(const std::optional<QString>& meetingApp)
{
    const QDateTime now = m_c.clock->now();
    ReminderContext context;
    context.isRecording = m_c.isRecording && m_c.isRecording();
    context.hasScreenRecordingPermission = hasScreenRecordingPermission();
    context.meetingAppBundleID = meetingApp;
    context.hasSustainedAudioActivity = m_hasSustainedAudioActivity;
    context.dismissedUntil = m_dismissedUntil;
    context.lastShownAt = m_lastShownAt;
    // Keeps the meetingAppBundleID property current on every evaluation, not only on monitoring
    // updates.
    setMeetingAppBundleID(context.meetingAppBundleID);
    const auto message = ReminderPolicy::decide(context, now);
    if (!message)
        return;
    // Each positive decision shows the prompt and restamps lastShownAt, even when the same prompt
    // is already up.
    if (m_c.setActionOverlayPrompt)
        m_c.setActionOverlayPrompt(ActionOverlayPrompt::startRecording(*message));
    m_lastShownAt = now;
    emit lastShownAtChanged();
}

void ReminderController::dismissReminder()
{
    if (m_c.setActionOverlayPrompt)
        m_c.setActionOverlayPrompt(std::nullopt);
    // E.g. a dismissal at 10:15 suppresses until 11:15; the policy's strict comparison lets
    // reminders return at 11:15 exactly.
    m_dismissedUntil = m_c.clock->now().addSecs(dismissalSeconds);
    emit dismissedUntilChanged();
    AppLogger::info(AppLogger::Category::Ui,
        QStringLiteral("Reminder dismissed; suppression active until ") + standardDescription(m_dismissedUntil) + QStringLiteral("."));
}

void ReminderController::handleOtherApplicationActivated()
{
    updateAudioMonitoring();
    // The same moment: the lookup the switch just made stands (it reads the
    // process list, which is the costly part).
    evaluateReminder(m_meetingAppBundleID);
}

void ReminderController::setHasSustainedAudioActivity(bool value)
{
    if (m_hasSustainedAudioActivity == value)
        return;
    m_hasSustainedAudioActivity = value;
    emit hasSustainedAudioActivityChanged();
}

void ReminderController::setIsMonitoring(bool value)
{
    if (m_isMonitoring == value)
        return;
    m_isMonitoring = value;
    emit isMonitoringChanged();
}

void ReminderController::setMeetingAppBundleID(const std::optional<QString>& value)
{
    if (m_meetingAppBundleID == value)
        return;
    m_meetingAppBundleID = value;
    emit meetingAppBundleIDChanged();
}

} // namespace kestrova
