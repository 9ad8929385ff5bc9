// One pending job moved forward: every outcome of processPendingJob, and the
// result files it leaves in the session folder.
#include "UploadPipelineFixture.h"

#include "common/UsageEventRecorder.h"
#include "foundation/DateFormatting.h"
#include "model/uploads/SessionResultWriter.h"
#include "services/URLError.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

class UploadPipelineProcessing : public UploadPipelineFixture {};

TEST_F(UploadPipelineProcessing, AFirstPassUploadsSavesTheBackendIdAtOnceAndKeepsAJobStillInProgress)
{
    PendingUploadJob job = makeJob();
    // A stale error, so the test can check that a successful pass clears it.
    job.lastError = QStringLiteral("earlier problem");
    queue({job});
    makePipeline();
    std::optional<PendingUploadJobs> storedAtFetch;
    // Closing the gate freezes the pipeline inside the fetch, after create has already answered.
    backend->fetchGate.isOpen = false;
    auto task = pipeline->processPendingJob(0);
    // Waiting becomes 1 once the fetch has reached the gate; if it never does, the helper returns
    // false and the assertion ends the test.
    ASSERT_TRUE(processEventsUntil([&] { return backend->fetchGate.waiting == 1; }));
    storedAtFetch = stored(); // before the fetch answers, the id is already on disk
    backend->fetchGate.open();
    // The default fetch answer is processing, so the job is kept.
    EXPECT_EQ(runTask(std::move(task)), PendingUploadProcessOutcome::kept);

    ASSERT_EQ(storedAtFetch->size(), 1);
    EXPECT_EQ(storedAtFetch->first().backendTranscriptionID, backend->transcriptionID);
    EXPECT_EQ(storedAtFetch->first().status, PendingUploadStatus::Processing);
    const PendingUploadJob after = pipeline->pendingUploads().first();
    EXPECT_EQ(after.status, PendingUploadStatus::Processing);
    EXPECT_EQ(after.backendTranscriptionID, backend->transcriptionID);
    EXPECT_FALSE(after.lastError);
    // A job that is still processing is not a failure, so no retry is counted.
    EXPECT_EQ(after.retryCount, 0);
    EXPECT_EQ(backend->calls, (QStringList{"create token-1 summary=1", "fetch token-1"}));
    // The job's own id is the idempotency key, so a repeated create for the same job sends the
    // same key.
    EXPECT_EQ(backend->createKeys, QList<QUuid>{job.id});
    EXPECT_EQ(log->count(QStringLiteral("Pending upload %1 still processing in backend.").arg(uuidString(job.id))), 1);
}

TEST_F(UploadPipelineProcessing, ACompletedTranscriptionWritesEveryResultFileAcknowledgesTheSummaryAndRemovesTheJob)
{
    queue({makeJob()});
    makePipeline();
    // A title, no description, and a display name for the remote speaker only.
    prompter->answer = MeetingNoteInput{QStringLiteral("Weekly sync"), std::nullopt, {{"remote", "Bo"}}};
    TranscriptionRecord done = completedRecord(backend->transcriptionID);
    done.summaryPrompt = QStringLiteral("Be brief");
    // A single completed answer, repeated for every fetch.
    backend->fetches = {done};
    // A copy taken after loading, for its result paths.
    const PendingUploadJob job = pipeline->pendingUploads().first();

    EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);

    EXPECT_EQ(read(*job.transcriptTextPath), QStringLiteral("local: hello there\nremote: hi"));
    const QString id = uuidString(backend->transcriptionID);
    // Keys in ascending order, absent optionals left out.
    EXPECT_EQ(read(*job.transcriptJSONPath),
        QStringLiteral("{\n    \"audio_duration_seconds\": 12.5,\n    \"id\": \"%1\",\n    \"source_type\": \"meeting\",\n"
                       "    \"status\": \"completed\",\n    \"summary_mode\": \"default\",\n    \"summary_prompt\": \"Be brief\",\n"
                       "    \"transcript_text\": \"local: hello there\\nremote: hi\",\n    \"utterances\": [\n        {\n"
                       "            \"speaker_key\": \"local\",\n            \"text\": \"hello there\"\n        },\n        {\n"
                       "            \"speaker_key\": \"remote\",\n            \"text\": \"hi\"\n        }\n    ]\n}\n")
            .arg(id));
    EXPECT_EQ(read(*job.summaryTextPath), QStringLiteral("The summary."));
    // The note lists the title, a placeholder for the missing description, the summary, then
    // speakers and transcript lines under their display names. The local speaker has no name, so
    // its key stands in.
    EXPECT_EQ(read(*job.noteTextPath),
        QStringLiteral("Weekly sync\nNo description\n\nSummary:\nThe summary.\n\nSpeakers:\n- local [local]\n- Bo [remote]\n\n"
                       "Transcript:\n[local] hello there\n[Bo] hi\n"));
    // With a summary, only the summary delivery is acknowledged; no transcript ack is sent.
    EXPECT_EQ(backend->calls, (QStringList{"create token-1 summary=1", "fetch token-1", "summary", "ack-summary"}));
    ASSERT_EQ(backend->summaryRequests.size(), 1);
    EXPECT_EQ(backend->summaryRequests.first().title, QStringLiteral("Weekly sync"));
    EXPECT_EQ(backend->summaryRequests.first().speakerNames, (QMap<QString, QString>{{"remote", "Bo"}}));
    ASSERT_EQ(prompter->drafts.size(), 1);
    // The draft carries one sample for each of the two speakers.
    EXPECT_EQ(prompter->drafts.first().speakerSamples().size(), 2);

    EXPECT_TRUE(pipeline->pendingUploads().isEmpty());
    EXPECT_EQ(savedSessions, QStringList{job.sessionDirectoryPath});
    // The hook's saved text becomes the final status line.
    EXPECT_EQ(statusLines.last(), QStringLiteral("Saved Jan 1 00:00."));
    ASSERT_EQ(presented.size(), 1);
    EXPECT_EQ(presented.first().id, job.id);
    EXPECT_EQ(log->count(QStringLiteral("Pending upload %1 completed and persisted.").arg(uuidString(job.id))), 1);
}

TEST_F(UploadPipelineProcessing, WithoutASummaryTheTranscriptIsAcknowledgedOnceAndNoSummaryIsAsked)
{
    queue({makeJob(QStringLiteral("10-00-00"), false)});
    makePipeline();
    backend->fetches = {completedRecord(backend->transcriptionID)};
    const PendingUploadJob job = pipeline->pendingUploads().first();
    EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);
    EXPECT_EQ(read(job.sessionDirectoryPath + QStringLiteral("/transcript.txt")), QStringLiteral("local: hello there\nremote: hi"));
    EXPECT_TRUE(QFile::exists(*job.transcriptJSONPath));
    // A job without a summary path creates with summary=0 and acknowledges the transcript instead
    // of a summary.
    EXPECT_EQ(backend->calls, (QStringList{"create token-1 summary=0", "fetch token-1", "ack-transcript"}));
    EXPECT_TRUE(prompter->drafts.isEmpty());
}

TEST_F(UploadPipelineProcessing, ACompletedRecordWithoutTranscriptTextWritesAndAcknowledgesNothing)
{
    queue({makeJob(QStringLiteral("10-00-00"), false)});
    makePipeline();
    // Completed, but with no transcript text: the job still completes, yet no file is written and
    // no ack is sent.
    backend->fetches = {record(backend->transcriptionID, QStringLiteral("completed"))};
    const PendingUploadJob job = pipeline->pendingUploads().first();
    EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);
    EXPECT_FALSE(QFile::exists(*job.transcriptTextPath));
    EXPECT_FALSE(QFile::exists(*job.transcriptJSONPath));
    EXPECT_EQ(backend->count(QStringLiteral("ack")), 0);
}

TEST_F(UploadPipelineProcessing, ASummaryFinishedEarlierIsRecoveredWithoutAskingAgainButABlankOneIsRequested)
{
    struct Case {
        const char* name;
        QString summary;
        bool requested;
    };
    // A summary that is only whitespace counts as absent, so the blank case asks the backend and
    // the prompter again.
    const Case cases[] = {{"finished", QStringLiteral("Recovered summary"), false}, {"blank", QStringLiteral(" \n "), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingUploadJob job = makeJob(QString::fromLatin1(c.name));
        // The job already has a backend id, so the pipeline skips create and fetches directly.
        job.backendTranscriptionID = backend->transcriptionID;
        job.status = PendingUploadStatus::Processing;
        queue({job});
        // The backend and prompter outlive makePipeline, so their logs are cleared for each case.
        backend->calls.clear();
        prompter->drafts.clear();
        TranscriptionRecord done = completedRecord(backend->transcriptionID);
        done.summaryText = c.summary;
        backend->fetches = {done};
        makePipeline();
        EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);
        EXPECT_EQ(backend->count(QStringLiteral("summary")), c.requested ? 1 : 0);
        EXPECT_EQ(prompter->drafts.size(), c.requested ? 1 : 0);
        EXPECT_EQ(read(*job.summaryTextPath), c.requested ? QStringLiteral("The summary.") : c.summary);
        // The summary delivery is acknowledged whether the summary was recovered or generated.
        EXPECT_EQ(backend->count(QStringLiteral("ack-summary")), 1);
    }
    EXPECT_EQ(log->count(QStringLiteral("Recovered finalized summary from backend for session=finished without regenerating.")), 1);
}

TEST_F(UploadPipelineProcessing, NoSpeechCompletesTheJobWithTheSubstituteSummaryAndNote)
{
    struct Case {
        const char* name;
        std::optional<QString> code, message;
        bool noSpeech;
    };
    // No speech is recognised by the no_speech_detected code, by the exact message, or by
    // capitalised wording about no spoken audio even under an unrelated code. A decode failure, or
    // a failure with no detail at all, is an ordinary failure.
    const Case cases[] = {
        {"code", QStringLiteral("no_speech_detected"), std::nullopt, true},
        {"message", std::nullopt, QStringLiteral("No speech was detected in the recording."), true},
        {"otherWords", QStringLiteral("x"), QStringLiteral("The upload had NO SPOKEN AUDIO at all"), true},
        {"decodeFailure", QStringLiteral("audio_decode_failed"), QStringLiteral("Cannot decode"), false},
        {"nothing", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PendingUploadJob job = makeJob(QString::fromLatin1(c.name));
        queue({job});
        TranscriptionRecord failed = record(backend->transcriptionID, QStringLiteral("failed"));
        failed.errorCode = c.code;
        failed.errorMessage = c.message;
        backend->fetches = {failed};
        backend->calls.clear();
        makePipeline();
        const PendingUploadProcessOutcome outcome = process();
        if (c.noSpeech) {
            EXPECT_EQ(outcome, PendingUploadProcessOutcome::completed);
            EXPECT_EQ(read(*job.summaryTextPath), QStringLiteral("No speech was detected in the recording."));
            // The substitute note takes its title from the start time in local time in the system
            // locale, lists the speakers as not detected, and leaves the transcript empty.
            EXPECT_EQ(read(*job.noteTextPath),
                QStringLiteral("Meeting recording %1\nNo description\n\nSummary:\nNo speech was detected in the recording.\n\n"
                               "Speakers:\n- Not detected\n\nTranscript:\n\n")
                    .arg(QLocale::system().toString(job.startedAt.toLocalTime(), QStringLiteral("yyyy-MM-dd HH:mm"))));
            EXPECT_FALSE(QFile::exists(*job.transcriptTextPath));
            EXPECT_EQ(backend->count(QStringLiteral("ack")), 0);
            EXPECT_TRUE(pipeline->pendingUploads().isEmpty());
        } else {
            // An ordinary failure keeps the job as Failed with one retry, the record's message or
            // a default text as lastError, and a log line with the code or "unknown error".
            EXPECT_EQ(outcome, PendingUploadProcessOutcome::kept);
            const PendingUploadJob after = pipeline->pendingUploads().first();
            EXPECT_EQ(after.status, PendingUploadStatus::Failed);
            EXPECT_EQ(after.retryCount, 1);
            EXPECT_EQ(after.lastError, c.message.value_or(QStringLiteral("Transcription failed")));
            EXPECT_EQ(log->count(QStringLiteral("Pending upload %1 failed in backend: %2")
                                     .arg(uuidString(job.id), c.code.value_or(QStringLiteral("unknown error")))),
                1);
        }
    }
}

// Every error outcome against the resulting job.
struct ErrorCase {
    const char* name;
    // Decides whether the error comes from fetch (the job was already created) or from create.
    bool hasBackendID;
    // A function, so each run builds its own exception.
    std::function<std::exception_ptr()> error;
    PendingUploadProcessOutcome outcome;
    std::optional<PendingUploadStatus> status; // nothing: removed
    // The job starts at 2, so 3 means the failure was counted and 2 means it was not.
    qint64 retryCount;
    std::optional<QString> lastError;
    bool keepsBackendID;
};

class UploadPipelineErrors : public UploadPipelineFixture, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(UploadPipelineErrors, EndInTheirOutcome)
{
    const ErrorCase& c = GetParam();
    PendingUploadJob job = makeJob();
    // A starting count and error, so rows can show whether a failure counted or left both
    // untouched.
    job.retryCount = 2;
    job.lastError = QStringLiteral("before");
    if (c.hasBackendID) {
        job.backendTranscriptionID = backend->transcriptionID;
        job.status = PendingUploadStatus::Processing;
    }
    queue({job});
    session.recoveredToken.reset(); // a 401 cannot be cured here
    // Only the queue that the first call reads is replaced.
    auto& answers = c.hasBackendID ? backend->fetches : backend->creates;
    answers.clear();
    // std::in_place_index<1> selects the error alternative.
    answers.push_back(FakeBackend::Answer<TranscriptionRecord>(std::in_place_index<1>, c.error()));
    makePipeline();
    EXPECT_EQ(process(), c.outcome);
    // A row with no status expects the job to have been removed.
    if (!c.status) {
        EXPECT_TRUE(pipeline->pendingUploads().isEmpty());
        return;
    }
    ASSERT_EQ(pipeline->pendingUploads().size(), 1);
    const PendingUploadJob after = pipeline->pendingUploads().first();
    EXPECT_EQ(after.status, *c.status);
    EXPECT_EQ(after.retryCount, c.retryCount);
    EXPECT_EQ(after.lastError, c.lastError);
    EXPECT_EQ(after.backendTranscriptionID.has_value(), c.keepsBackendID);
}

// The lastError a blocked job carries.
const QString kExpired = QStringLiteral("Session expired. Sign in again.");

// 401 and 403 block the job and count a retry. A cancelled transfer leaves it untouched. The
// lost-transcription wording, or the coerce wording, with a backend id drops the id and starts
// over, while that wording without an id is ordinary. The summary_delivery_expired code, or
// "already acknowledged", removes the job. A 503 keeps Processing and the id. A timeout before
// upload stays PendingUpload. Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Table, UploadPipelineErrors,
    ::testing::Values(
        ErrorCase{"unauthorized", true, [] { return errorOf(BackendError::unauthorized()); }, PendingUploadProcessOutcome::kept,
            PendingUploadStatus::Blocked, 3, kExpired, true},
        ErrorCase{"forbiddenServer", false,
            [] { return errorOf(BackendError::server(QStringLiteral("Forbidden"), std::nullopt, 403)); },
            PendingUploadProcessOutcome::kept, PendingUploadStatus::Blocked, 3, kExpired, false},
        ErrorCase{"cancelledTransfer", true, [] { return errorOf(URLError::cancelled()); }, PendingUploadProcessOutcome::kept,
            PendingUploadStatus::Processing, 2, QStringLiteral("before"), true},
        ErrorCase{"backendLostTheTranscription", true,
            [] { return errorOf(BackendError::server(QStringLiteral("backend transcription no longer exists"), std::nullopt, 404)); },
            PendingUploadProcessOutcome::kept, PendingUploadStatus::PendingUpload, 3,
            QStringLiteral("Backend transcription no longer exists. Retrying upload from scratch."), false},
        ErrorCase{"lostWordingWithoutBackendIdIsOrdinary", false,
            [] { return errorOf(BackendError::server(QStringLiteral("Backend transcription no longer exists"), std::nullopt, 404)); },
            PendingUploadProcessOutcome::kept, PendingUploadStatus::PendingUpload, 3,
            QStringLiteral("Backend transcription no longer exists"), false},
        ErrorCase{"coerceWording", true,
            [] { return errorOf(BackendError::server(QStringLiteral("JSON: cannot coerce the result to a single JSON object"), std::nullopt, 406)); },
            PendingUploadProcessOutcome::kept, PendingUploadStatus::PendingUpload, 3,
            QStringLiteral("Backend transcription no longer exists. Retrying upload from scratch."), false},
        ErrorCase{"summaryExpiredByCode", true,
            [] { return errorOf(BackendError::server(QStringLiteral("Gone"), QStringLiteral("summary_delivery_expired"), 410)); },
            PendingUploadProcessOutcome::removedExpiredSummaryDelivery, std::nullopt, 0, std::nullopt, false},
        ErrorCase{"summaryAlreadyAcknowledged", true,
            [] { return errorOf(BackendError::server(QStringLiteral("Summary already acknowledged for this transcription"), std::nullopt, 409)); },
            PendingUploadProcessOutcome::removedExpiredSummaryDelivery, std::nullopt, 0, std::nullopt, false},
        ErrorCase{"serverErrorWithBackendId", true,
            [] { return errorOf(BackendError::server(QStringLiteral("Injected failure"), QStringLiteral("injected_failure"), 503)); },
            PendingUploadProcessOutcome::kept, PendingUploadStatus::Processing, 3, QStringLiteral("Injected failure"), true},
        ErrorCase{"timeoutBeforeUpload", false, [] { return errorOf(URLError::timedOut()); }, PendingUploadProcessOutcome::kept,
            PendingUploadStatus::PendingUpload, 3, URLError::timedOut().description(), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadPipelineProcessing, AnUnauthorizedAnswerIsRecoveredOnceAndTheWholeAttemptRepeated)
{
    PendingUploadJob job = makeJob();
    queue({job});
    // The first create is refused with 401, and the second answers queued.
    backend->creates = {errorOf(BackendError::unauthorized()), record(backend->transcriptionID, QStringLiteral("queued"))};
    makePipeline();
    // The recovery swaps in token-2, and the whole attempt starts over, so the processing log line
    // appears twice.
    EXPECT_EQ(process(), PendingUploadProcessOutcome::kept);
    EXPECT_EQ(session.recoveries, 1);
    EXPECT_EQ(backend->calls, (QStringList{"create token-1 summary=1", "create token-2 summary=1", "fetch token-2"}));
    EXPECT_EQ(log->count(QStringLiteral("Processing pending upload ") + uuidString(job.id)), 2);
    EXPECT_EQ(pipeline->pendingUploads().first().status, PendingUploadStatus::Processing);

    // A second 401 in one call is not recovered again: the job waits for a sign-in.
    backend->calls.clear();
    // Every fetch now answers 401, since a single answer repeats.
    backend->fetches = {errorOf(BackendError::unauthorized())};
    EXPECT_EQ(process(), PendingUploadProcessOutcome::kept);
    // The recovery succeeds again and the fetch is repeated with token-2. The second 401 within
    // the same call blocks the job, counts one retry and sends the session to reauthRequired.
    EXPECT_EQ(session.recoveries, 2);
    EXPECT_EQ(backend->calls, (QStringList{"fetch token-2", "fetch token-2"}));
    const PendingUploadJob after = pipeline->pendingUploads().first();
    EXPECT_EQ(after.status, PendingUploadStatus::Blocked);
    EXPECT_EQ(after.retryCount, 1);
    EXPECT_EQ(session.reauthTransitions, 1);
    EXPECT_EQ(log->count(QStringLiteral("blocked after failed silent recovery from an unauthorized backend response.")), 1);
}

TEST_F(UploadPipelineProcessing, WithoutAUsableSessionTheJobIsBlockedOrDeferred)
{
    struct Case {
        const char* name;
        bool invariant;
        AuthState state;
        std::optional<PendingUploadStatus> blocked; // nothing: unchanged
        const char* logLine;
    };
    const Case cases[] = {
        {"invalidSignedInState", false, AuthState::signedIn, PendingUploadStatus::Blocked,
            "blocked because the app detected an invalid signed-in state."},
        {"reauthRequired", true, AuthState::reauthRequired, PendingUploadStatus::Blocked,
            "blocked because reauthentication is required."},
        {"tokenTemporarilyUnavailable", true, AuthState::signedIn, std::nullopt,
            "deferred because a fresh access token is temporarily unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingUploadJob job = makeJob(QString::fromLatin1(c.name));
        job.retryCount = 4;
        queue({job});
        session.invariantHolds = c.invariant;
        session.state = c.state;
        // The token is cleared in every case, so no backend call can be made.
        session.token.reset();
        backend->calls.clear();
        makePipeline();
        EXPECT_EQ(process(), PendingUploadProcessOutcome::kept);
        const PendingUploadJob after = pipeline->pendingUploads().first();
        // Blocked cases end Blocked with the expired text; the deferred case stays PendingUpload
        // with no error.
        EXPECT_EQ(after.status, c.blocked.value_or(PendingUploadStatus::PendingUpload));
        EXPECT_EQ(after.lastError, c.blocked ? std::optional<QString>(kExpired) : std::nullopt);
        // None of these counts as a retry.
        EXPECT_EQ(after.retryCount, 4);
        EXPECT_TRUE(backend->calls.isEmpty());
        EXPECT_EQ(log->count(QStringLiteral("Pending upload %1 ").arg(uuidString(job.id)) + QLatin1String(c.logLine)), 1);
    }
}

TEST_F(UploadPipelineProcessing, AMissingRecordingRemovesTheJobWithoutAskingTheBackend)
{
    PendingUploadJob job = makeJob();
    job.backendTranscriptionID = backend->transcriptionID;
    QFile::remove(job.exportFilePath);
    queue({job});
    makePipeline();
    // A missing audio file removes the job before any backend call, even when a backend id is
    // already known.
    EXPECT_EQ(process(), PendingUploadProcessOutcome::removedMissingSource);
    EXPECT_TRUE(pipeline->pendingUploads().isEmpty());
    EXPECT_TRUE(backend->calls.isEmpty());
    EXPECT_EQ(process(5), PendingUploadProcessOutcome::kept); // beyond the end: nothing happens
}

TEST_F(UploadPipelineProcessing, CallDetailsAreAskedOnceKeptWhenTheSummaryFailsAndReusedOnTheNextPass)
{
    queue({makeJob()});
    makePipeline();
    prompter->answer = MeetingNoteInput{QStringLiteral("Planning"), QStringLiteral("Q3"), {}};
    backend->fetches = {completedRecord(backend->transcriptionID)};
    // The summary fails on the first pass and succeeds on the second.
    backend->summaries = {errorOf(BackendError::server(QStringLiteral("Injected failure"), std::nullopt, 503)),
        SummaryGenerationResponse{QStringLiteral("Second try."), std::nullopt, std::nullopt}};

    // The summary failure keeps the job, and the call details were stored before the request was
    // made.
    EXPECT_EQ(process(), PendingUploadProcessOutcome::kept);
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored().first().meetingNoteInput, prompter->answer);          // saved before the summary was asked
    EXPECT_EQ(pipeline->pendingUploads().first().meetingNoteInput, prompter->answer); // not lost by the error
    EXPECT_EQ(pipeline->pendingUploads().first().lastError, QStringLiteral("Injected failure"));

    const PendingUploadJob job = pipeline->pendingUploads().first();
    // On the second pass the prompter is not asked again (still one draft); the stored input is
    // used.
    EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);
    EXPECT_EQ(prompter->drafts.size(), 1);
    EXPECT_TRUE(read(*job.noteTextPath).startsWith(QStringLiteral("Planning\nQ3\n\nSummary:\nSecond try.\n")));
    EXPECT_EQ(log->count(QStringLiteral("Reusing saved meeting note input for session=10-00-00.")), 1);
}

TEST_F(UploadPipelineProcessing, AGeneratedSummaryIsReportedWithWhatTheCallDetailsHeld)
{
    // Installs a recorder of usage events for the scope of this test.
    UsageEventRecorder::Installed usage;
    struct Case {
        const char* name;
        MeetingNoteInput answer;
        QVariantMap event;
    };
    const Case cases[] = {
        {"title and two speakers", MeetingNoteInput{QStringLiteral("Planning"), std::nullopt,
                                       {{QStringLiteral("A"), QStringLiteral("Ana")}, {QStringLiteral("B"), QStringLiteral("Bo")}}},
            {{"has_title", true}, {"has_description", false}, {"speaker_count", 2}}},
        {"description only", MeetingNoteInput{std::nullopt, QStringLiteral("Q3"), {}},
            {{"has_title", false}, {"has_description", true}, {"speaker_count", 0}}},
        {"skipped", MeetingNoteInput(), {{"has_title", false}, {"has_description", false}, {"speaker_count", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Events pile up across cases, so each count is taken relative to this one.
        const int before = usage->named(QStringLiteral("summary_generation_completed")).size();
        queue({makeJob(QString::fromLatin1(c.name))});
        prompter->answer = c.answer;
        backend->fetches = {completedRecord(backend->transcriptionID)};
        makePipeline();
        EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);
        const QList<QVariantMap> events = usage->named(QStringLiteral("summary_generation_completed"));
        ASSERT_EQ(events.size(), before + 1);
        // The event reports whether a title and a description were given and how many speakers
        // were named, not their values.
        EXPECT_EQ(events.last(), c.event);
    }

    // A summary the backend had already finished, or one that failed, is no generated summary.
    const int before = usage->named(QStringLiteral("summary_generation_completed")).size();
    PendingUploadJob recovered = makeJob(QStringLiteral("recovered"));
    // A backend id plus a fetched summary means the summary is recovered, not generated.
    recovered.backendTranscriptionID = backend->transcriptionID;
    queue({recovered});
    TranscriptionRecord finished = completedRecord(backend->transcriptionID);
    finished.summaryText = QStringLiteral("Done earlier.");
    backend->fetches = {finished};
    makePipeline();
    EXPECT_EQ(process(), PendingUploadProcessOutcome::completed);
    queue({makeJob(QStringLiteral("failing"))});
    backend->fetches = {completedRecord(backend->transcriptionID)};
    backend->summaries = {errorOf(BackendError::server(QStringLiteral("Injected failure"), std::nullopt, 503))};
    makePipeline();
    // A failed summary keeps the job and reports no event.
    EXPECT_EQ(process(), PendingUploadProcessOutcome::kept);
    EXPECT_EQ(usage->named(QStringLiteral("summary_generation_completed")).size(), before);
}

TEST_F(UploadPipelineProcessing, WithCallDetailsOffTheEmptyInputIsStoredAndNothingIsShown)
{
    queue({makeJob()});
    // With call details turned off, the prompter is never shown a draft and an empty input is
    // stored.
    askForCallDetails = false;
    makePipeline();
    backend->fetches = {completedRecord(backend->transcriptionID)};
    // The failing summary ack alone keeps the job and is logged with its message.
    backend->summaryAcks = {errorOf(BackendError::server(QStringLiteral("Injected failure"), std::nullopt, 503))};
    EXPECT_EQ(process(), PendingUploadProcessOutcome::kept);
    EXPECT_TRUE(prompter->drafts.isEmpty());
    EXPECT_EQ(stored().first().meetingNoteInput, MeetingNoteInput());
    EXPECT_EQ(log->count(QStringLiteral("Failed to acknowledge summary delivery for session=10-00-00: Injected failure")), 1);
}

TEST(SessionResultFiles, TheTranscriptJSONFallsBackToTheSessionDataFolder)
{
    PendingUploadJob job;
    job.sessionDirectoryPath = QStringLiteral("/r/s");
    // Without its own path, a text file outside session_data puts the JSON in session_data under
    // the session folder, while a text file already in session_data gets the JSON beside it, even
    // in another folder.
    EXPECT_EQ(resolvedTranscriptJSONURL(job, QStringLiteral("/r/s/transcript.txt")), QStringLiteral("/r/s/session_data/transcript.json"));
    EXPECT_EQ(resolvedTranscriptJSONURL(job, QStringLiteral("/x/session_data/t.txt")), QStringLiteral("/x/session_data/transcript.json"));
    // A path the job already holds wins over both rules.
    job.transcriptJSONPath = QStringLiteral("/r/s/own.json");
    EXPECT_EQ(resolvedTranscriptJSONURL(job, QStringLiteral("/r/s/transcript.txt")), QStringLiteral("/r/s/own.json"));
}

} // namespace
