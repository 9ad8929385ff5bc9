/*
 * Sets up a gtest fixture that builds a real UploadPipeline over a pending-upload store in a
 * temporary folder, the fake session and backend, and a prompter that replays a set answer.
 * makePipeline wires the dependencies, replaces the pipeline's sleep with a wait on pollTick and
 * its UI hooks with recorders, then loads the queue from the store, so tests queue their jobs
 * before calling it. makeJob writes a small audio file and returns a job that points at it.
 * process and pass run pipeline tasks to completion through runTask.
 */
#pragma once

#include "UploadPipelineFakes.h"
#include "common/LogRecorder.h"
#include "model/PendingUploadStore.h"
#include "model/uploads/UploadPipeline.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrova::test {

// Records each draft it is shown and replies with a copy of answer, so a test can change the
// answer between runs.
class ScriptedPrompter : public MeetingNotePrompting {
public:
    MeetingNoteInput answer;
    QList<MeetingNoteDraft> drafts;
    QCoro::Task<MeetingNoteInput> collectInput(MeetingNoteDraft draft) override
    {
        drafts.append(draft);
        co_return MeetingNoteInput(answer);
    }
};

// A pipeline over a real queue file and real session folders in a temporary
// folder, with the fake session and backend.
class UploadPipelineFixture : public ::testing::Test {
protected:
    // Every path the fixture creates lives under this folder, which is removed along with the
    // fixture.
    QTemporaryDir root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Held by value and given to the pipeline by reference, so field changes a test makes between
    // runs reach the pipeline.
    FakeSession session;
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
    std::shared_ptr<PendingUploadStoring> store;
    std::optional<LogRecorder> log;
    std::unique_ptr<UploadPipeline> pipeline;
    QStringList statusLines;
    QList<PendingUploadJob> presented;
    QStringList savedSessions;
    bool askForCallDetails = true;

    void SetUp() override
    {
        // A fresh log recorder for each test, in place before anything logs.
        log.emplace();
        // The store keeps its files under root and shares the pipeline's manual clock.
        store = std::make_shared<PendingUploadStore>(root.filePath(QStringLiteral("support")), clock);
    }
    void TearDown() override
    {
        // The pipeline is torn down while the log recorder still exists.
        pipeline.reset();
        log.reset();
    }

    // Each call replaces the previous pipeline, which lets tests queue new jobs and build again.
    // The network monitor is none unless one is passed.
    UploadPipeline& makePipeline(std::shared_ptr<NetworkPathMonitoring> monitor = nullptr)
    {
        UploadPipelineDependencies deps;
        deps.clock = clock;
        deps.backendClient = backend;
        deps.store = store;
        deps.meetingNotePrompter = prompter;
        deps.networkMonitor = std::move(monitor);
        pipeline = std::make_unique<UploadPipeline>(session, deps);
        // A zero pause keeps the completion path from waiting.
        pipeline->menuBarDismissPause = std::chrono::milliseconds(0);
        // Polling waits are released by the test (see pollOnce), never by time.
        pipeline->sleep = [this](std::chrono::milliseconds, TaskHandle handle) -> QCoro::Task<bool> {
            // Each wait is counted, then suspends until the next opened signal even if pollTick is
            // open, so every wait needs its own open call. A cancelled handle makes the wait
            // report false.
            ++sleeps;
            co_await qCoro(&pollTick, &Gate::opened);
            co_return !handle.isCancelled();
        };
        pipeline->hooks.setStatusLine = [this](const QString& line) { statusLines.append(line); };
        // Records the folder and returns fixed text, which tests then expect as the last status
        // line.
        pipeline->hooks.markSessionSaved = [this](const QString& directory, const QDateTime&) {
            savedSessions.append(directory);
            return QStringLiteral("Saved Jan 1 00:00.");
        };
        pipeline->hooks.presentPostRecordingOverlayAfterPendingUploadCompletion = [this](const PendingUploadJob& job) {
            presented.append(job);
        };
        pipeline->hooks.shouldAskForCallDetails = [this] { return askForCallDetails; };
        // Loads whatever the store holds at this moment; jobs queued later are not seen until the
        // pipeline is built again.
        pipeline->loadQueue();
        return *pipeline;
    }

    Gate pollTick;
    int sleeps = 0;

    // A recording on disk and its job, as enqueue builds it.
    PendingUploadJob makeJob(const QString& name = QStringLiteral("10-00-00"), bool withSummary = true)
    {
        // The session folder is named per call, so cases inside one test do not share files.
        const QString session = root.filePath(QStringLiteral("recordings/2026-01-01/") + name);
        QDir().mkpath(session + QStringLiteral("/session_data"));
        QFile audio(session + QStringLiteral("/recording_stereo.m4a"));
        // EXPECT rather than ASSERT, because this function returns a value.
        EXPECT_TRUE(audio.open(QIODevice::WriteOnly));
        audio.write("audio");
        PendingUploadJob job;
        job.id = QUuid::createUuid();
        job.sessionDirectoryPath = session;
        job.exportFilePath = audio.fileName();
        job.audioDurationSeconds = 12.5;
        job.startedAt = QDateTime::fromString(QStringLiteral("2026-01-01T10:00:00Z"), Qt::ISODate);
        job.stoppedAt = job.startedAt.addSecs(13);
        job.stopReason = RecordingStopReason::manual;
        job.transcriptJSONPath = session + QStringLiteral("/session_data/transcript.json");
        // Without a summary, the transcript text sits at the top of the session folder and no
        // summary or note path is set. The pipeline then creates with summary=0.
        if (withSummary) {
            job.transcriptTextPath = session + QStringLiteral("/session_data/transcript.txt");
            job.summaryTextPath = session + QStringLiteral("/summary.txt");
            job.noteTextPath = session + QStringLiteral("/session_note.txt");
        } else {
            job.transcriptTextPath = session + QStringLiteral("/transcript.txt");
        }
        return job;
    }

    // Writes straight to the store; a pipeline that already exists does not see these jobs.
    void queue(const QList<PendingUploadJob>& jobs) { store->save(jobs); }
    PendingUploadJobs stored() { return store->load(); }

    // The index is into the pipeline's pending list.
    PendingUploadProcessOutcome process(int index = 0) { return runTask(pipeline->processPendingJob(index)); }
    void pass(bool userInitiated = false) { runTask(pipeline->retryPendingUploads(userInitiated)); }

    static QString read(const QString& path)
    {
        QFile file(path);
        // A file that is absent or cannot be opened reads as "<missing>", so a failed comparison
        // shows that text instead of an empty string.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("<missing>");
    }
};

} // namespace kestrova::test
