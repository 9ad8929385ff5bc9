#include "model/AppModel.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/DateFormatting.h"

#include <QDir>
#include <QFileInfo>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>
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
    return m_hasSavedCustomSummaryPrompt ? SummaryMode::Custom : SummaryMode::Default;
}

void AppModel::persistPendingUploads()
{
    try {
        m_deps.pendingUploadStore->save(m_pendingUploads);
        AppLogger::info(AppLogger::Category::Uploads,
            QStringLiteral("Persisted pending uploads snapshot. count=%1").arg(m_pendingUploads.size()));
    } catch (const AppError& error) {
        setStatusLine(QStringLiteral("Cannot persist pending uploads: ") + error.description());
        AppLogger::error(AppLogger::Category::Uploads, QStringLiteral("Failed to persist pending uploads: ") + error.description());
    }
}

QCoro::Task<> AppModel::enqueue(LocalRecordingResult result)
{
    // 1. Automatic stops say so at once; a manual stop waits for the finished job.
    if (result.stopReason == RecordingStopReason::maximumDurationReached
        || result.stopReason == RecordingStopReason::captureInterrupted)
        setActionOverlayPrompt(makePostRecordingOverlayPrompt(result.stopReason, result.sessionDirectory));

    // 2. Transcription off: the recording is finished locally.
    if (!m_transcribeAfterRecording) {
        setLatestSavedSessionDirectory(result.sessionDirectory);
        setLatestSavedSessionNotice(savedSessionNotice(result.stoppedAt, QLocale::system(), QTimeZone::systemTimeZone()));
        setStatusLine(m_latestSavedSessionNotice.isEmpty() ? QStringLiteral("Saved.") : m_latestSavedSessionNotice);
        setActionOverlayPrompt(makePostRecordingOverlayPrompt(result.stopReason, result.sessionDirectory));
        AppLogger::info(AppLogger::Category::Uploads,
            QStringLiteral("Skipped upload because transcription is disabled. sessionDirectory=") + result.sessionDirectory);
        co_return;
    }

    // 3. The job.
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

    // 4.
    PendingUploadJobs jobs = m_pendingUploads;
    jobs.append(job);
    setPendingUploads(jobs);
    persistPendingUploads();
    // 5.
    AppLogger::info(AppLogger::Category::Uploads,
        QStringLiteral("Enqueued pending upload %1 for session %2")
            .arg(uuidString(job.id), QFileInfo(QDir::cleanPath(result.sessionDirectory)).fileName()));
    // 6. Usage reporting ("upload_enqueued") is not wired in this build.
    // 7.
    schedulePendingPollingIfNeeded();
    // 8. An immediate pass for the new job, not awaited here.
    runImmediateRetryForNewJob(job.id);
    co_return;
}

QCoro::Task<> AppModel::runImmediateRetryForNewJob(QUuid)
{
    // The upload pipeline logs "Starting detached immediate retry loop for newly
    // enqueued upload …" here and runs its pass; without the pipeline there is
    // no pass to announce.
    QPointer<AppModel> self(this);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self)
        co_return;
    co_await self->retryPendingUploads(false);
}

} // namespace kestrova
