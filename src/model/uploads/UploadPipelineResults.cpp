/*
 * Writes the files for a finished transcription and tells the backend they were received.
 * persistCompletedResult writes the transcript and its JSON. It then either acknowledges the
 * transcript when no summary is wanted, reuses a summary the backend already holds, or gets call
 * details through resolvedMeetingNoteInput and collectMeetingNoteInput and requests a new summary.
 * persistSummaryArtifacts writes the summary and note files. Both acknowledgement coroutines log
 * and rethrow failures, so a failed acknowledgement fails the whole attempt for its caller. Once
 * collected, call details are stored on the queued job so later attempts reuse them instead of
 * asking again.
 */
#include "model/uploads/UploadPipeline.h"

#include "foundation/AppLogger.h"
#include "foundation/AtomicFile.h"
#include "foundation/UsageReporting.h"
#include "model/uploads/SessionResultWriter.h"
#include "model/uploads/UploadErrorClassification.h"
#include "notes/MeetingNoteWriter.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace kestrova {

namespace {

void logRecording(const QString& message) { AppLogger::info(AppLogger::Category::Recording, message); }

// QDir::cleanPath drops a trailing separator first, so a folder given as /x/session-1/ still
// yields session-1.
QString sessionNameOf(const PendingUploadJob& job)
{
    return QFileInfo(QDir::cleanPath(job.sessionDirectoryPath)).fileName();
}

// Text form for the log line; a blank title, description and speaker names count as no details.
QString hasDetailsText(const MeetingNoteInput& input)
{
    return MeetingNotePromptPolicy::hasAnyDetails(input) ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

// Arguments are taken by value so they stay valid while the coroutine is suspended. Any exception
// from the backend calls propagates to the caller.
QCoro::Task<> UploadPipeline::persistCompletedResult(TranscriptionRecord record, QString accessToken, PendingUploadJob job)
{
    const QString sessionName = sessionNameOf(job);
    QPointer<UploadPipeline> self(this);

    // Transcript first.
    bool transcriptPersisted = false;
    // Written only when the backend returned text and the job has a transcript path. The JSON
    // file's folder is created first, so a missing folder does not fail the write.
    if (record.transcriptText && job.transcriptTextPath) {
        SessionResultWriter::writeTranscript(*record.transcriptText, *job.transcriptTextPath);
        const QString jsonPath = resolvedTranscriptJSONURL(job, *job.transcriptTextPath);
        QDir().mkpath(QFileInfo(jsonPath).absolutePath());
        writeFileAtomically(jsonPath, SessionResultWriter::encodeTranscriptJSON(record));
        transcriptPersisted = true;
    }
    const QString transcriptText = record.transcriptText.value_or(QString());

    // No summary wanted.
    if (!job.summaryTextPath && !job.noteTextPath) {
        if (transcriptPersisted)
            co_await acknowledgeTranscriptPersistenceIfNeeded(accessToken, record.id, sessionName);
        co_return;
    }

    // The backend finished the summary on an earlier attempt.
    if (record.summaryText && !record.summaryText->trimmed().isEmpty()) {
        const MeetingNoteInput input = job.meetingNoteInput.value_or(MeetingNoteInput());
        persistSummaryArtifacts(*record.summaryText, record, job, input);
        co_await acknowledgeSummaryDeliveryIfNeeded(accessToken, record.id, sessionName);
        logRecording(QStringLiteral("Recovered finalized summary from backend for session=%1 without regenerating.").arg(sessionName));
        co_return;
    }

    // Ask for the summary.
    const MeetingNoteInput input = co_await resolvedMeetingNoteInput(job, record);
    if (!self)
        co_return;
    logRecording(QStringLiteral("Starting summary generation for session=%1.").arg(sessionName));
    const std::shared_ptr<BackendServing> backend = m_deps.backendClient;
    // The request sends the transcript text, the utterances and whatever call details were
    // resolved, even empty ones.
    const SummaryGenerationResponse response = co_await backend->generateSummary(accessToken, record.id, transcriptText,
        record.utterances, input.title, input.description, input.speakerNames);
    if (!self)
        co_return;
    logRecording(QStringLiteral("Summary generation completed for session=%1.").arg(sessionName));
    // Only presence flags and the speaker count are reported, not the details themselves.
    UsageReporting::record(QStringLiteral("summary_generation_completed"),
        {{QStringLiteral("has_title"), input.title.has_value() && !input.title->isEmpty()},
            {QStringLiteral("has_description"), input.description.has_value() && !input.description->isEmpty()},
            {QStringLiteral("speaker_count"), int(input.speakerNames.size())}});
    // The job as stored now carries the call details just collected.
    PendingUploadJob withInput = job;
    withInput.meetingNoteInput = input;
    persistSummaryArtifacts(response.summaryText, record, withInput, input);
    // Acknowledged only after the files are written; a failed acknowledgement rethrows to the
    // caller with the files already on disk.
    co_await acknowledgeSummaryDeliveryIfNeeded(accessToken, record.id, sessionName);
}

// Each file is written only if the job has a path for it. The note goes to noteTextPath rather
// than a newly chosen name, with up to 6 sample phrases per speaker.
void UploadPipeline::persistSummaryArtifacts(const QString& summaryText, const TranscriptionRecord& transcription,
    const PendingUploadJob& job, const MeetingNoteInput& noteInput)
{
    if (job.summaryTextPath)
        SessionResultWriter::writeSummary(summaryText, *job.summaryTextPath);
    if (job.noteTextPath) {
        MeetingNoteDraft draft;
        draft.sessionDirectory = job.sessionDirectoryPath;
        draft.startedAt = job.startedAt;
        draft.transcriptText = transcription.transcriptText.value_or(QString());
        draft.utterances = transcription.utterances;
        draft.maxSpeakerSamples = 6;
        MeetingNoteWriter::write(draft, noteInput, summaryText, *job.noteTextPath);
    }
}

// Writes kNoSpeechDetectedText in place of a summary. The draft has no transcript or utterances,
// so the note shows "- Not detected" under speakers, the default title and "No description".
void UploadPipeline::persistNoSpeechDetectedResult(const PendingUploadJob& job)
{
    if (job.summaryTextPath)
        SessionResultWriter::writeSummary(kNoSpeechDetectedText, *job.summaryTextPath);
    if (job.noteTextPath) {
        MeetingNoteDraft draft;
        draft.sessionDirectory = job.sessionDirectoryPath;
        draft.startedAt = job.startedAt;
        draft.maxSpeakerSamples = 6;
        MeetingNoteWriter::write(draft, MeetingNoteInput(), kNoSpeechDetectedText, *job.noteTextPath);
    }
}

// A failure is logged with the session name and the original exception is rethrown, so the
// caller's error handling still sees it.
QCoro::Task<> UploadPipeline::acknowledgeTranscriptPersistenceIfNeeded(QString accessToken, QUuid transcriptionID,
    QString sessionName)
{
    const std::shared_ptr<BackendServing> backend = m_deps.backendClient;
    std::exception_ptr error;
    try {
        co_await backend->acknowledgeTranscriptPersistence(accessToken, transcriptionID);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        AppLogger::warn(AppLogger::Category::Uploads, QStringLiteral("Failed to acknowledge transcript persistence for session=%1: %2")
                                                          .arg(sessionName, errorDescription(error)));
        std::rethrow_exception(error);
    }
    logRecording(QStringLiteral("Acknowledged transcript persistence for session=%1.").arg(sessionName));
}

// Same pattern as the transcript acknowledgement, for summary delivery.
QCoro::Task<> UploadPipeline::acknowledgeSummaryDeliveryIfNeeded(QString accessToken, QUuid transcriptionID,
    QString sessionName)
{
    const std::shared_ptr<BackendServing> backend = m_deps.backendClient;
    std::exception_ptr error;
    try {
        co_await backend->acknowledgeSummaryDelivery(accessToken, transcriptionID);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        AppLogger::warn(AppLogger::Category::Uploads, QStringLiteral("Failed to acknowledge summary delivery for session=%1: %2")
                                                          .arg(sessionName, errorDescription(error)));
        std::rethrow_exception(error);
    }
    logRecording(QStringLiteral("Acknowledged summary delivery for session=%1.").arg(sessionName));
}

// Details are read from the live queue first, since the dialog may have run for this job on an
// earlier pass. Newly collected details are stored on the queued job and saved at once, so a retry
// after a failed summary request reuses them. If the pipeline is destroyed during the dialog, the
// input is still returned but not stored.
QCoro::Task<MeetingNoteInput> UploadPipeline::resolvedMeetingNoteInput(PendingUploadJob job, TranscriptionRecord transcription)
{
    const QString sessionName = sessionNameOf(job);
    // The queued job may have received details after this copy was taken.
    const int current = indexOfJob(job.id);
    if (current >= 0 && m_jobs[current].meetingNoteInput)
        job.meetingNoteInput = m_jobs[current].meetingNoteInput;
    if (job.meetingNoteInput) {
        logRecording(QStringLiteral("Reusing saved meeting note input for session=%1.").arg(sessionName));
        co_return *job.meetingNoteInput;
    }
    logRecording(QStringLiteral("Collecting meeting note input for session=%1.").arg(sessionName));
    QPointer<UploadPipeline> self(this);
    const MeetingNoteInput input = co_await collectMeetingNoteInput(job, transcription);
    if (!self)
        co_return input;
    logRecording(QStringLiteral("Meeting note input collected for session=%1. hasDetails=%2.").arg(sessionName, hasDetailsText(input)));
    const int index = indexOfJob(job.id);
    if (index >= 0) {
        PendingUploadJob stored = m_jobs[index];
        stored.meetingNoteInput = input;
        writeBack(stored);
        persistPendingUploads();
    }
    co_return input;
}

QCoro::Task<MeetingNoteInput> UploadPipeline::collectMeetingNoteInput(PendingUploadJob job, TranscriptionRecord transcription)
{
    // Returns empty details without any dialog unless the shouldAskForCallDetails hook exists and
    // returns true, and a prompter is set.
    if (!hooks.shouldAskForCallDetails || !hooks.shouldAskForCallDetails() || !m_deps.meetingNotePrompter)
        co_return MeetingNoteInput();
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Dismissing menu bar panel before presenting meeting note dialog."));
    if (hooks.dismissMenuBarWindow)
        hooks.dismissMenuBarWindow();
    co_await cancellableSleep(menuBarDismissPause, TaskHandle());
    MeetingNoteDraft draft;
    draft.sessionDirectory = job.sessionDirectoryPath;
    draft.startedAt = job.startedAt;
    draft.transcriptText = transcription.transcriptText.value_or(QString());
    draft.utterances = transcription.utterances;
    draft.maxSpeakerSamples = 6;
    // The shared pointer keeps the prompter alive while its dialog is awaited.
    const std::shared_ptr<MeetingNotePrompting> prompter = m_deps.meetingNotePrompter;
    co_return co_await prompter->collectInput(draft);
}

} // namespace kestrova
