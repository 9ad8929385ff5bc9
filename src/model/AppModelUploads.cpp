#include "model/AppModel.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/UsageReporting.h"
#include "foundation/DateFormatting.h"
#include "foundation/TestAbortPoint.h"
#include "recording/SessionRecovery.h"
#include "notes/HeadlessMeetingNotePrompter.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <cmath>

namespace kestrova {

QString AppModel::savedSessionNotice(const QDateTime& date, const QLocale& locale, const QTimeZone& timeZone)
{
    // The locale decides whether the day or the month comes first.
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    const bool dayFirst = shortFormat.indexOf(QLatin1Char('d')) < shortFormat.indexOf(QLatin1Char('M'));
    const QString format = dayFirst ? QStringLiteral("d MMM, HH:mm") : QStringLiteral("MMM d, HH:mm");
    return QStringLiteral("Saved ") + locale.toString(date.toTimeZone(timeZone), format) + QStringLiteral(".");
}

SummaryMode AppModel::requestedSummaryMode() const
{
    return m_summaryInstructions->hasSavedCustomSummaryPrompt() ? SummaryMode::Custom : SummaryMode::Default;
}

void AppModel::persistPendingUploads()
{
    m_uploads->persistPendingUploads();
}

// The upload pipeline and the calls between it and the rest of the model.
void AppModel::wireUploads()
{
    UploadPipelineDependencies deps;
    deps.clock = m_deps.clock;
    deps.backendClient = m_deps.backendClient;
    deps.store = m_deps.pendingUploadStore;
    deps.meetingNotePrompter = m_deps.meetingNotePrompter ? m_deps.meetingNotePrompter
                                                          : std::make_shared<HeadlessMeetingNotePrompter>();
    deps.networkMonitor = m_deps.networkMonitor;
    m_uploads = new UploadPipeline(*m_account, std::move(deps), this);

    connect(m_uploads, &UploadPipeline::pendingUploadsChanged, this, &AppModel::notifyDerived);
    connect(m_uploads, &UploadPipeline::isRetryingPendingJobsChanged, this, &AppModel::notifyDerived);
    QPointer<AppModel> self(this);
    m_uploads->hooks.setStatusLine = [self](const QString& line) {
        if (self)
            self->setStatusLine(line);
    };
    // A finished job's session becomes the latest saved one.
    m_uploads->hooks.markSessionSaved = [self](const QString& directory, const QDateTime& savedAt) {
        if (!self)
            return QString();
        // A job whose first save failed still carries the mark; finished, it is gone.
        SessionRecovery::clearHandoffMarker(directory);
        self->setLatestSessionDirectory(directory);
        self->setLatestSavedSessionDirectory(directory);
        self->setLatestSavedSessionNotice(savedSessionNotice(savedAt, QLocale::system(), QTimeZone::systemTimeZone()));
        return self->m_latestSavedSessionNotice;
    };
    // The "Recording saved" prompt for a job the user stopped (automatic stops
    // showed theirs when queued).
    m_uploads->hooks.presentPostRecordingOverlayAfterPendingUploadCompletion = [self](const PendingUploadJob& job) {
        if (self)
            self->presentPostRecordingOverlayAfterPendingUploadCompletion(job);
    };
    m_uploads->hooks.shouldAskForCallDetails = [self] {
        return self && self->m_generateSummaryAfterTranscription && self->m_askForCallDetailsAfterTranscription;
    };
    m_uploads->hooks.dismissMenuBarWindow = [self] {
        if (self && self->m_deps.menuBarWindowDismisser)
            self->m_deps.menuBarWindowDismisser->dismiss();
    };
    // A usable network again: the account sync, then an upload pass.
    m_uploads->hooks.syncAccount = [self]() -> QCoro::Task<> {
        if (self)
            co_await self->syncAccount(false);
    };
    if (m_deps.uploadPollingInterval)
        m_uploads->pollingInterval = *m_deps.uploadPollingInterval;
}

QCoro::Task<> AppModel::enqueue(LocalRecordingResult result)
{
    // The prompt: automatic stops say so at once; a manual stop waits for the finished job.
    if (result.stopReason == RecordingStopReason::maximumDurationReached
        || result.stopReason == RecordingStopReason::captureInterrupted)
        setActionOverlayPrompt(makePostRecordingOverlayPrompt(result.stopReason, result.sessionDirectory));

    // Transcription off: the recording is finished locally.
    if (!m_transcribeAfterRecording) {
        setLatestSavedSessionDirectory(result.sessionDirectory);
        setLatestSavedSessionNotice(savedSessionNotice(result.stoppedAt, QLocale::system(), QTimeZone::systemTimeZone()));
        setStatusLine(m_latestSavedSessionNotice.isEmpty() ? QStringLiteral("Saved.") : m_latestSavedSessionNotice);
        setActionOverlayPrompt(makePostRecordingOverlayPrompt(result.stopReason, result.sessionDirectory));
        AppLogger::info(AppLogger::Category::Uploads,
            QStringLiteral("Skipped upload because transcription is disabled. sessionDirectory=") + result.sessionDirectory);
        SessionRecovery::clearHandoffMarker(result.sessionDirectory);
        co_return;
    }

    // The job.
    const bool withSummary = m_generateSummaryAfterTranscription;
    PendingUploadJob job;
    job.id = QUuid::createUuid();
    job.sessionDirectoryPath = result.sessionDirectory;
    job.exportFilePath = result.stereoURL;
    job.audioDurationSeconds = result.durationSeconds;
    job.startedAt = result.startedAt;
    job.stoppedAt = result.stoppedAt;
    job.sourceType = QStringLiteral("meeting");
    job.summaryMode = requestedSummaryMode();
    job.status = PendingUploadStatus::PendingUpload;
    job.stopReason = result.stopReason;
    // Without a summary the transcript sits next to the recording.
    job.transcriptTextPath = withSummary ? result.transcriptTextURL
                                         : QDir(result.sessionDirectory).filePath(QStringLiteral("transcript.txt"));
    job.transcriptJSONPath = result.transcriptJSONURL;
    if (withSummary) {
        job.summaryTextPath = result.summaryTextURL;
        job.noteTextPath = result.noteTextURL;
    }

    // The pipeline queues and saves the job, schedules polling and asks for an immediate pass.
    // Once the saved queue holds the job, a later start must not queue the
    // folder again. A failed save keeps the mark, so a start after a kill
    // still finds the recording.
    const bool saved = m_uploads->enqueueJob(job);
    testAbortPoint("queued");
    if (saved)
        SessionRecovery::clearHandoffMarker(result.sessionDirectory);
    UsageReporting::record(QStringLiteral("upload_enqueued"),
                           {{QStringLiteral("summary_mode"), summaryModeName(job.summaryMode)},
                            {QStringLiteral("audio_duration_seconds"), qRound64(job.audioDurationSeconds)},
                            {QStringLiteral("stop_reason"), recordingStopReasonName(
                                                                job.stopReason.value_or(RecordingStopReason::manual))}});
    co_return;
}

} // namespace kestrova
