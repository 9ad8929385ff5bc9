/*
 * Drives one queued upload job through a retry loop. processPendingJob finds the job by id, checks
 * that its audio file exists and that the session is valid, then awaits attemptPendingJob.
 * attemptPendingJob uploads the recording if no backend transcription exists yet, polls that
 * transcription and passes finished results to complete. Both coroutines edit a copy of the queued
 * job and store it through writeBack, and after every await they check a QPointer, so a destroyed
 * pipeline returns kept without touching members. Errors thrown by an attempt return to
 * processPendingJob, which checks them in a fixed order and records the job's new status, retry
 * count and message.
 */
#include "model/uploads/UploadPipeline.h"

#include "foundation/AppLogger.h"
#include "foundation/DateFormatting.h"
#include "foundation/TestAbortPoint.h"
#include "model/uploads/UploadErrorClassification.h"
#include "services/BackendError.h"

#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace kestrova {

namespace {

constexpr auto kUploads = AppLogger::Category::Uploads;
// Shown as the job's last error wherever a job is blocked for sign-in reasons.
const QString kSessionExpiredText = QStringLiteral("Session expired. Sign in again.");

} // namespace

// Returns kept for an index outside the queue. The index is used only once, to read the job id.
// After that the job is looked up by id on each pass, because the queue can change while the
// coroutine is suspended.
QCoro::Task<PendingUploadProcessOutcome> UploadPipeline::processPendingJob(int index)
{
    if (index < 0 || index >= m_jobs.size())
        co_return PendingUploadProcessOutcome::kept;
    const QUuid jobID = m_jobs[index].id;
    const QString id = uuidString(jobID);
    // Allows at most one silent session recovery per call, so a job gets at most two attempts
    // before its error is recorded.
    bool didAttemptSilentRecovery = false;
    QPointer<UploadPipeline> self(this);

    while (true) {
        const int current = indexOfJob(jobID);
        if (current < 0)
            co_return PendingUploadProcessOutcome::kept;
        // A copy: edits reach the queue only through writeBack or removeJobs.
        PendingUploadJob job = m_jobs[current];
        AppLogger::info(kUploads, QStringLiteral("Processing pending upload %1 status=%2 retryCount=%3")
                                      .arg(id, pendingUploadStatusName(job.status))
                                      .arg(job.retryCount));

        // A job whose recording is gone can never succeed, so it is dropped instead of retried.
        if (!QFileInfo(job.exportFilePath).isFile()) {
            AppLogger::error(kUploads,
                QStringLiteral("Pending upload %1 source audio file is missing: %2").arg(id, job.exportFilePath));
            removeJobs(jobID);
            co_return PendingUploadProcessOutcome::removedMissingSource;
        }

        // This block leaves the retry count unchanged, unlike the unauthorized case below, which
        // raises it.
        if (!m_session.ensureSessionInvariant(kUploads, QStringLiteral("pending upload ") + id)) {
            job.status = PendingUploadStatus::Blocked;
            job.lastError = kSessionExpiredText;
            writeBack(job);
            AppLogger::warn(kUploads,
                QStringLiteral("Pending upload %1 blocked because the app detected an invalid signed-in state.").arg(id));
            co_return PendingUploadProcessOutcome::kept;
        }

        // The error is captured and handled after the catch block because a coroutine cannot
        // co_await inside a handler, and the recovery below must await.
        std::exception_ptr error;
        std::optional<PendingUploadProcessOutcome> outcome;
        try {
            // attemptPendingJob edits job through the reference before it may throw, so the error
            // branches below build on its progress. For example, once createTranscription has
            // returned, a failing fetch leaves job with a backend id, and the last branch sets
            // Processing rather than PendingUpload.
            outcome = co_await attemptPendingJob(jobID, job);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return PendingUploadProcessOutcome::kept;
        if (!error)
            co_return *outcome;

        // Call details may have been stored while this attempt waited; the
        // older copy must not drop them.
        const int latest = indexOfJob(jobID);
        if (latest >= 0 && m_jobs[latest].meetingNoteInput)
            job.meetingNoteInput = m_jobs[latest].meetingNoteInput;

        // On the first failure, any error is offered to silent session recovery. A success runs
        // the whole pass again, which re-reads the job, checks its file and repeats the attempt.
        if (!didAttemptSilentRecovery) {
            const bool recovered = co_await m_session.attemptSilentSessionRecovery(error, kUploads,
                QStringLiteral("Pending upload ") + id);
            if (!self)
                co_return PendingUploadProcessOutcome::kept;
            if (recovered) {
                didAttemptSilentRecovery = true;
                continue;
            }
        }

        const QString description = errorDescription(error);
        // The checks below run in this order and the first match wins, so an unauthorized response
        // is never treated as a transient cancellation or a lost transcription.
        if (isUnauthorizedBackendError(error)) {
            if (m_session.authState() != AuthState::reauthRequired)
                m_session.transitionToReauthRequired(kUploads);
            job.status = PendingUploadStatus::Blocked;
            job.retryCount += 1;
            job.lastError = kSessionExpiredText;
            writeBack(job);
            AppLogger::warn(kUploads, QStringLiteral("Pending upload %1 blocked after failed silent recovery from an "
                                                     "unauthorized backend response.")
                                          .arg(id));
            co_return PendingUploadProcessOutcome::kept;
        }
        // A transient cancellation keeps the status and retry count as they were and only stores
        // the copy, including any merged call details.
        if (isTransientUploadCancellation(error)) {
            writeBack(job);
            AppLogger::warn(kUploads, QStringLiteral("Pending upload %1 hit a transient cancellation: %2 code=%3 message=%4")
                                          .arg(id, errorDomain(error))
                                          .arg(errorCode(error))
                                          .arg(description));
            co_return PendingUploadProcessOutcome::kept;
        }
        // Dropping backendTranscriptionID makes the next attempt create a new transcription and
        // upload the recording again.
        if (shouldRestartUpload(error, job)) {
            job.status = PendingUploadStatus::PendingUpload;
            job.backendTranscriptionID.reset();
            job.retryCount += 1;
            job.lastError = QStringLiteral("Backend transcription no longer exists. Retrying upload from scratch.");
            writeBack(job);
            AppLogger::warn(kUploads,
                QStringLiteral("Pending upload %1 lost its backend transcription reference. Resetting to pendingUpload.").arg(id));
            co_return PendingUploadProcessOutcome::kept;
        }
        // The summary can no longer be fetched, so the job is removed instead of retried.
        if (isSummaryDeliveryExpiredError(error)) {
            removeJobs(jobID);
            AppLogger::warn(kUploads, QStringLiteral("Removed pending upload %1 because its summary result was no longer "
                                                     "available from the provider.")
                                          .arg(id));
            co_return PendingUploadProcessOutcome::removedExpiredSummaryDelivery;
        }
        // Any other error keeps the job for another attempt at the step it reached: Processing
        // when a transcription id exists, otherwise PendingUpload.
        job.status = job.backendTranscriptionID ? PendingUploadStatus::Processing : PendingUploadStatus::PendingUpload;
        job.retryCount += 1;
        job.lastError = description;
        writeBack(job);
        AppLogger::error(kUploads, QStringLiteral("Pending upload %1 errored: %2").arg(id, description));
        co_return PendingUploadProcessOutcome::kept;
    }
}

// Returns kept whenever the job must wait: no token, a failed queue save, a destroyed pipeline, a
// backend failure or a transcription that is still running. Exceptions from the backend calls are
// not caught here and reach processPendingJob.
QCoro::Task<std::optional<PendingUploadProcessOutcome>> UploadPipeline::attemptPendingJob(QUuid jobID, PendingUploadJob& job)
{
    const QString id = uuidString(jobID);
    QPointer<UploadPipeline> self(this);
    // Holding the shared pointer keeps the backend client alive across the awaits below.
    const std::shared_ptr<BackendServing> backend = m_deps.backendClient;

    const std::optional<QString> token = co_await m_session.accessTokenForAuthorizedRequest();
    if (!self)
        co_return PendingUploadProcessOutcome::kept;
    // Without a token, the job is blocked only when the session already needs reauthentication.
    // Otherwise it is left untouched for a later pass.
    if (!token) {
        if (m_session.authState() == AuthState::reauthRequired) {
            job.status = PendingUploadStatus::Blocked;
            job.lastError = kSessionExpiredText;
            writeBack(job);
            AppLogger::warn(kUploads, QStringLiteral("Pending upload %1 blocked because reauthentication is required.").arg(id));
        } else {
            AppLogger::info(kUploads,
                QStringLiteral("Pending upload %1 deferred because a fresh access token is temporarily unavailable.").arg(id));
        }
        co_return PendingUploadProcessOutcome::kept;
    }
    const QString accessToken = *token;

    if (!job.backendTranscriptionID) {
        // The job's id is the request's idempotency key: a restart after a
        // kill mid-request repeats it and gets the first transcription back.
        // That holds only if the job is on disk before the request goes out.
        persistPendingUploads();
        // If saving failed, the request is not sent: a restart could not reuse the idempotency key
        // of a job that was never saved.
        if (m_lastSaveFailed) {
            AppLogger::warn(kUploads,
                QStringLiteral("Pending upload %1 deferred because the queue file could not be saved.").arg(id));
            co_return PendingUploadProcessOutcome::kept;
        }
        testAbortPoint("upload-request");
        AppLogger::info(kUploads, QStringLiteral("Creating transcription for pending upload ") + id);
        // A summary is requested when the job has a summary file or a note file to fill.
        const bool summaryEnabled = job.summaryTextPath.has_value() || job.noteTextPath.has_value();
        const TranscriptionRecord created = co_await backend->createTranscription(accessToken,
            QUrl::fromLocalFile(job.exportFilePath), job.audioDurationSeconds, job.sourceType, job.summaryMode,
            summaryEnabled, jobID);
        testAbortPoint("upload-answered");
        if (!self)
            co_return PendingUploadProcessOutcome::kept;
        job.backendTranscriptionID = created.id;
        job.status = PendingUploadStatus::Processing;
        job.lastError.reset();
        writeBack(job);
        // Saved at once: a restart from here on asks for this transcription
        // instead of uploading the recording a second time.
        persistPendingUploads();
        AppLogger::info(kUploads,
            QStringLiteral("Created backend transcription %1 for pending upload %2").arg(uuidString(created.id), id));
    }

    // Runs on every pass, including the one that just created the transcription. Any status other
    // than completed or failed counts as still processing.
    const TranscriptionRecord record = co_await backend->fetchTranscription(accessToken, *job.backendTranscriptionID);
    if (!self)
        co_return PendingUploadProcessOutcome::kept;
    if (record.status == QLatin1String("completed")) {
        // If persisting throws, complete is not reached, and the job stays queued with the error
        // that processPendingJob records.
        co_await persistCompletedResult(record, accessToken, job);
        if (!self)
            co_return PendingUploadProcessOutcome::kept;
        co_return complete(job, QStringLiteral(" completed and persisted."));
    }
    if (record.status == QLatin1String("failed")) {
        // A no-speech failure still finishes the job: placeholder summary and note files are
        // written, and the job leaves the queue like a success.
        if (isNoSpeechDetectedFailure(record.errorCode, record.errorMessage)) {
            persistNoSpeechDetectedResult(job);
            co_return complete(job, QStringLiteral(" finished locally because no spoken audio was detected."));
        }
        // Other backend failures mark the job Failed with the backend's message, or a generic
        // message when there is none.
        job.status = PendingUploadStatus::Failed;
        job.retryCount += 1;
        job.lastError = record.errorMessage.value_or(QStringLiteral("Transcription failed"));
        writeBack(job);
        AppLogger::warn(kUploads, QStringLiteral("Pending upload %1 failed in backend: %2")
                                      .arg(id, record.errorCode.value_or(QStringLiteral("unknown error"))));
        co_return PendingUploadProcessOutcome::kept;
    }
    job.status = PendingUploadStatus::Processing;
    writeBack(job);
    AppLogger::info(kUploads, QStringLiteral("Pending upload %1 still processing in backend.").arg(id));
    co_return PendingUploadProcessOutcome::kept;
}

// Removes the job before showing the overlay; the overlay hook gets the caller's copy, which stays
// valid after removal. With no markSessionSaved hook, or when it returns an empty notice, the
// status line reads Saved.
PendingUploadProcessOutcome UploadPipeline::complete(const PendingUploadJob& job, const QString& message)
{
    const QString notice = hooks.markSessionSaved ? hooks.markSessionSaved(job.sessionDirectoryPath, m_deps.clock->now())
                                                  : QString();
    removeJobs(job.id);
    setStatusLine(notice.isEmpty() ? QStringLiteral("Saved.") : notice);
    if (hooks.presentPostRecordingOverlayAfterPendingUploadCompletion)
        hooks.presentPostRecordingOverlayAfterPendingUploadCompletion(job);
    AppLogger::info(kUploads, QStringLiteral("Pending upload ") + uuidString(job.id) + message);
    return PendingUploadProcessOutcome::completed;
}

} // namespace kestrova
