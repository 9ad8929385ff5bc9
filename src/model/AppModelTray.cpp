/*
 * Derives the tray's displayed values from the model's state and tells views when they change.
 * Each getter builds a fresh TrayStatusInput snapshot and hands it to TrayStatus, so reads never
 * return a stale value; the m_last* fields only remember what was last announced. notifyDerived
 * recomputes the derived values and emits a signal only for those that differ.
 * connectDerivedValues seeds those caches and routes input signals to notifyDerived. A one-second
 * timer re-announces the elapsed recording time only while recording and while at least one reader
 * watches it.
 */
#include "model/AppModel.h"

#include "foundation/AppLogger.h"

#include <QDir>
#include <QFileInfo>

namespace kestrova {

// MARK: - Derived values

TrayStatusInput AppModel::trayStatusInput() const
{
    // Each getter builds its own snapshot, so every TrayStatus rule sees all inputs taken at the
    // same moment.
    TrayStatusInput input;
    input.statusLine = m_statusLine;
    input.isProcessing = m_isProcessing;
    input.isStartingRecording = m_isStartingRecording;
    input.isRetryingPendingJobs = isRetryingPendingJobs();
    input.authState = authState();
    input.pendingUploads = pendingUploads();
    input.latestSavedSessionNotice = m_latestSavedSessionNotice;
    input.latestSavedSessionDirectory = m_latestSavedSessionDirectory;
    return input;
}

bool AppModel::canStartRecording() const
{
    return TrayStatus::canStartRecording(trayStatusInput());
}

bool AppModel::isRecordButtonEnabled() const
{
    // m_isRecording is not part of the snapshot, so it is passed separately.
    return TrayStatus::recordButtonEnabled(trayStatusInput(), m_isRecording);
}

QString AppModel::onboardingMessage() const
{
    return SignedOutOnboardingContent::make(authState(), m_configuration.appDisplayName).message;
}

QString AppModel::onboardingButtonTitle() const
{
    return SignedOutOnboardingContent::make(authState(), m_configuration.appDisplayName).buttonTitle;
}

QString AppModel::recordingElapsedText() const
{
    const auto seconds = recordingElapsedSeconds();
    // No elapsed time means not recording, which shows as an empty string rather than a formatted
    // zero.
    return seconds ? TrayStatus::formatDuration(*seconds) : QString();
}

QString AppModel::pendingUploadsStatusSummary() const
{
    return TrayStatus::pendingUploadsStatusSummary(trayStatusInput());
}

std::optional<TrayPrimaryStatus> AppModel::trayPrimaryStatus() const
{
    return TrayStatus::primaryStatus(trayStatusInput());
}

std::optional<QString> AppModel::trayStatusLine() const
{
    return TrayStatus::statusLine(trayStatusInput());
}

bool AppModel::showsLatestSavedSessionBlock() const
{
    return TrayStatus::showsLatestSavedSessionBlock(trayStatusInput());
}

QVariant AppModel::trayPrimaryStatusValue() const
{
    const auto status = trayPrimaryStatus();
    // No status becomes an invalid QVariant, so a view reading the property gets nothing instead
    // of a default enum value.
    return status ? QVariant::fromValue(*status) : QVariant();
}

std::optional<double> AppModel::recordingElapsedSeconds() const
{
    // Recomputed from the clock on every read; nothing stores the elapsed value itself.
    return TrayStatus::recordingElapsedSeconds(m_isRecording, m_recordingStartedAt, m_deps.clock->now());
}

QVariant AppModel::recordingElapsedSecondsValue() const
{
    const auto seconds = recordingElapsedSeconds();
    return seconds ? QVariant(*seconds) : QVariant();
}

QVariant AppModel::actionOverlayPromptValue() const
{
    return m_actionOverlayPrompt ? QVariant::fromValue(*m_actionOverlayPrompt) : QVariant();
}

void AppModel::connectDerivedValues()
{
    // Seeding the caches with current values makes the first notifyDerived emit only for real
    // changes, not for every value.
    m_lastTrayPrimaryStatus = trayPrimaryStatus();
    m_lastTrayStatusLine = trayStatusLine();
    m_lastShowsLatestSavedSessionBlock = showsLatestSavedSessionBlock();
    // The account and the upload pipeline report their inputs where they are wired.
    for (auto changed : {&AppModel::statusLineChanged, &AppModel::isProcessingChanged,
             &AppModel::isStartingRecordingChanged, &AppModel::latestSavedSessionNoticeChanged,
             &AppModel::latestSavedSessionDirectoryChanged})
        connect(this, changed, this, &AppModel::notifyDerived);

    // The record button also depends on m_isRecording, which is outside the snapshot, so
    // isRecordingChanged is routed to notifyDerived as well.
    m_lastRecordButtonEnabled = isRecordButtonEnabled();
    m_lastOnboardingButtonTitle = onboardingButtonTitle();
    connect(this, &AppModel::isRecordingChanged, this, &AppModel::notifyDerived);

    // The elapsed time has no input that changes each second: it is computed on
    // every read, and re-notified each second only for a live reader.
    m_elapsedTicker = new QTimer(this);
    m_elapsedTicker->setObjectName(QStringLiteral("recordingElapsedTicker"));
    m_elapsedTicker->setInterval(1000);
    connect(m_elapsedTicker, &QTimer::timeout, this, &AppModel::recordingElapsedSecondsChanged);
    // Starting or stopping a recording, or a new start time, re-evaluates the timer and announces
    // once, so a view updates immediately even when no timer runs.
    for (auto changed : {&AppModel::isRecordingChanged, &AppModel::recordingStartedAtChanged}) {
        connect(this, changed, this, [this] {
            updateElapsedTicker();
            emit recordingElapsedSecondsChanged();
        });
    }
    // Until this is set, notifyDerived compares only the first two values, because the other
    // caches have not been seeded.
    m_derivedValuesWired = true;
}

void AppModel::watchElapsedTime(bool watching)
{
    // Each watch adds one and each unwatch removes one, floored at zero: an extra unwatch at 0
    // stays 0, so the next watch gives 1 and can start the timer.
    m_elapsedWatchers = std::max(0, m_elapsedWatchers + (watching ? 1 : -1));
    updateElapsedTicker();
    // A reader that comes back after a while sees the current value at once.
    if (watching)
        emit recordingElapsedSecondsChanged();
}

bool AppModel::isElapsedTickerRunning() const
{
    // The timer exists only after connectDerivedValues, so this is false before wiring.
    return m_elapsedTicker && m_elapsedTicker->isActive();
}

void AppModel::updateElapsedTicker()
{
    if (!m_elapsedTicker)
        return;
    // Starting only when inactive matters because restarting an active QTimer resets its interval,
    // which would delay the next tick.
    const bool wanted = m_isRecording && m_elapsedWatchers > 0;
    if (wanted && !m_elapsedTicker->isActive())
        m_elapsedTicker->start();
    else if (!wanted)
        m_elapsedTicker->stop();
}

void AppModel::notifyDerived()
{
    // These two values are compared even before wiring finishes.
    const bool canStart = canStartRecording();
    if (canStart != m_lastCanStartRecording) {
        m_lastCanStartRecording = canStart;
        emit canStartRecordingChanged();
    }
    const QString summary = pendingUploadsStatusSummary();
    if (summary != m_lastPendingUploadsStatusSummary) {
        m_lastPendingUploadsStatusSummary = summary;
        emit pendingUploadsStatusSummaryChanged();
    }
    if (!m_derivedValuesWired)
        return; // start-up has not finished wiring the tray values yet
    const bool recordButton = isRecordButtonEnabled();
    if (recordButton != m_lastRecordButtonEnabled) {
        m_lastRecordButtonEnabled = recordButton;
        emit isRecordButtonEnabledChanged();
    }
    const QString onboardingButton = onboardingButtonTitle();
    if (onboardingButton != m_lastOnboardingButtonTitle) {
        m_lastOnboardingButtonTitle = onboardingButton;
        emit onboardingButtonTitleChanged();
    }
    const auto primary = trayPrimaryStatus();
    if (primary != m_lastTrayPrimaryStatus) {
        m_lastTrayPrimaryStatus = primary;
        emit trayPrimaryStatusChanged();
    }
    const auto line = trayStatusLine();
    if (line != m_lastTrayStatusLine) {
        m_lastTrayStatusLine = line;
        emit trayStatusLineChanged();
    }
    const bool savedBlock = showsLatestSavedSessionBlock();
    if (savedBlock != m_lastShowsLatestSavedSessionBlock) {
        m_lastShowsLatestSavedSessionBlock = savedBlock;
        emit showsLatestSavedSessionBlockChanged();
    }
}

// MARK: - Floating prompt

void AppModel::presentPostRecordingOverlayAfterPendingUploadCompletion(const PendingUploadJob& job)
{
    // Any stop reason other than manual returns here; a job with no stop reason is treated like a
    // manual stop.
    if (job.stopReason && job.stopReason != RecordingStopReason::manual)
        return;
    // The prompt gets an absolute path with "." and ".." segments removed, even when the job
    // stored a relative one.
    const QString path = QDir::cleanPath(QFileInfo(job.sessionDirectoryPath).absoluteFilePath());
    setActionOverlayPrompt(makePostRecordingOverlayPrompt(job.stopReason, path));
}

void AppModel::openSessionDirectory(const QString& path)
{
    const QUrl url = QUrl::fromLocalFile(path);
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Opening session directory: ") + path);
    // Without an opener the request is still logged, but nothing opens.
    if (m_deps.workspaceOpener)
        m_deps.workspaceOpener->open(url);
}

} // namespace kestrova
