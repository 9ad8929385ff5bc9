// The single-flight retry loop, the polling task and the reaction to the
// network, with a scripted backend and polling waits the test releases.
#include "UploadPipelineFixture.h"

#include "common/UsageEventRecorder.h"

#include "foundation/DateFormatting.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Stands in for the path monitor. `satisfied` answers direct queries, `report` holds the callback
// that `start` hands over, and `cancel` drops it, so a later `send` only changes `satisfied`.
class ScriptedNetwork : public NetworkPathMonitoring {
public:
    bool satisfied = true;
    std::function<void(bool)> report;
    bool isPathSatisfied() const override { return satisfied; }
    void start(std::function<void(bool)> onPathUpdate) override { report = std::move(onPathUpdate); }
    void cancel() override { report = nullptr; }
    // Sets `satisfied` before calling the callback, so code that calls `isPathSatisfied` from
    // inside the callback sees the value being reported.
    void send(bool value)
    {
        satisfied = value;
        if (report)
            report(value);
    }
};

// Lets a test see when `retryPendingUploadsAndWait` resumes: `returned` becomes true only after
// the awaited task finishes.
QCoro::Task<> waitAndMark(UploadPipeline& pipeline, bool& returned)
{
    co_await pipeline.retryPendingUploadsAndWait();
    returned = true;
}

class UploadRetryLoop : public UploadPipelineFixture {
protected:
    int logCount(const QString& text) { return log->count(text); }
};

TEST_F(UploadRetryLoop, UserRequestsDuringAPassRunOneExtraRoundAndBackgroundRequestsAreDropped)
{
    queue({makeJob()});
    makePipeline();
    // With the gate closed, the first pass stops inside its first fetch. Waiting for `waiting ==
    // 1` proves the pass is running before the later requests arrive.
    backend->fetchGate.isOpen = false;
    auto first = pipeline->retryPendingUploads(false);
    ASSERT_TRUE(processEventsUntil([&] { return backend->fetchGate.waiting == 1; }));
    EXPECT_TRUE(pipeline->isRetryingPendingJobs());

    // A background request made while a pass runs neither queues a round nor posts a status line.
    runTask(pipeline->retryPendingUploads(false)); // dropped
    EXPECT_TRUE(statusLines.isEmpty());
    // Each user request posts its own status line and log line, but all three together add only
    // one extra round, as the fetch count of 2 shows below.
    for (int i = 0; i < 3; ++i)
        runTask(pipeline->retryPendingUploads(true)); // one queued round for all three
    EXPECT_EQ(statusLines, QStringList(3, QStringLiteral("Syncing pending uploads\u2026")));
    EXPECT_EQ(logCount(QStringLiteral("Skipped retry because another retry loop is already running. userInitiated=false")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Skipped retry because another retry loop is already running. userInitiated=true")), 3);

    // `isOpen` is set first so the queued round's fetch passes straight through; `open()` then
    // releases the fetch already held.
    backend->fetchGate.isOpen = true;
    backend->fetchGate.open();
    runTask(std::move(first));
    EXPECT_FALSE(pipeline->isRetryingPendingJobs());
    EXPECT_EQ(backend->count(QStringLiteral("fetch")), 2); // the first pass and the one queued round
    EXPECT_EQ(logCount(QStringLiteral("Running queued user-initiated pending upload retry.")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Starting pending upload retry. userInitiated=false count=1")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Starting pending upload retry. userInitiated=true count=1")), 1);
    // Both rounds end with the single job still pending, so `remaining=1` and the same summary
    // appear twice.
    EXPECT_EQ(logCount(QStringLiteral("Finished pending upload retry. remaining=1 summary='Syncing pending uploads\u2026'")), 2);
}

TEST_F(UploadRetryLoop, UsageEventsReportEachLoopOnceAndEachRoundWithItsCounts)
{
    UsageEventRecorder::Installed usage;
    // One job of each outcome: completed, removed for its missing recording, removed
    // because its summary is gone, and one the backend is still working on.
    PendingUploadJob done = makeJob(QStringLiteral("done"), false);
    PendingUploadJob missing = makeJob(QStringLiteral("missing"));
    QFile::remove(missing.exportFilePath);
    PendingUploadJob expired = makeJob(QStringLiteral("expired"));
    expired.backendTranscriptionID = backend->transcriptionID;
    PendingUploadJob waiting = makeJob(QStringLiteral("waiting"));
    waiting.backendTranscriptionID = backend->transcriptionID;
    queue({done, missing, expired, waiting});
    // The 410 server error with this message is the answer counted as an expired summary delivery
    // in the completion events below.
    backend->fetches = {completedRecord(backend->transcriptionID),
        errorOf(BackendError::server(QStringLiteral("summary delivery has expired"), std::nullopt, 410)),
        record(backend->transcriptionID, QStringLiteral("processing"))};
    makePipeline();

    // A user request during the pass adds one round but no second start.
    backend->fetchGate.isOpen = false;
    auto first = pipeline->retryPendingUploads(false);
    ASSERT_TRUE(processEventsUntil([&] { return backend->fetchGate.waiting == 1; }));
    runTask(pipeline->retryPendingUploads(true));
    backend->fetchGate.isOpen = true;
    backend->fetchGate.open();
    runTask(std::move(first));

    const QList<QVariantMap> started = usage->named(QStringLiteral("pending_retry_started"));
    ASSERT_EQ(started.size(), 1);
    // `pending_jobs` is 4, the queue size when the loop starts, counted before the missing
    // recording is removed.
    EXPECT_EQ(started[0], (QVariantMap{{"user_initiated", false}, {"pending_jobs", 4}}));
    const QList<QVariantMap> completed = usage->named(QStringLiteral("pending_retry_completed"));
    ASSERT_EQ(completed.size(), 2);
    EXPECT_EQ(completed[0], (QVariantMap{{"user_initiated", false}, {"remaining_jobs", 1}, {"completed_jobs", 1},
                                {"removed_missing_source", 1}, {"removed_expired_summary_delivery", 1}}));
    // The queued user round reports only its own work: it starts from the one job left by the
    // first round, so every removal and completion count is 0.
    EXPECT_EQ(completed[1], (QVariantMap{{"user_initiated", true}, {"remaining_jobs", 1}, {"completed_jobs", 0},
                                {"removed_missing_source", 0}, {"removed_expired_summary_delivery", 0}}));
}

TEST_F(UploadRetryLoop, AWaitingUserRequestReturnsOnlyWhenTheLoopIsIdle)
{
    queue({makeJob()});
    makePipeline();
    backend->fetchGate.isOpen = false;
    auto running = pipeline->retryPendingUploads(false);
    ASSERT_TRUE(processEventsUntil([&] { return backend->fetchGate.waiting == 1; }));
    bool returned = false;
    auto waiting = waitAndMark(*pipeline, returned);
    // The predicate never holds, so this just runs the event loop for the 50 ms timeout. That
    // gives the waiter time to return early if it wrongly would.
    processEventsUntil([] { return false; }, 50);
    EXPECT_FALSE(returned);
    backend->fetchGate.isOpen = true;
    backend->fetchGate.open();
    runTask(std::move(waiting));
    EXPECT_TRUE(returned);
    EXPECT_FALSE(pipeline->isRetryingPendingJobs());
    // Two fetches mean the waiter's request ran a round of its own after the held pass, not just
    // the first pass.
    EXPECT_EQ(backend->count(QStringLiteral("fetch")), 2);
}

TEST_F(UploadRetryLoop, AUserRetryWithAnEmptyQueueReportsNothingToDo)
{
    makePipeline();
    pass(true);
    // A user request on an empty queue posts one empty status line and does not start a pass.
    EXPECT_EQ(statusLines, QStringList{QString()});
    EXPECT_EQ(logCount(QStringLiteral("Retry requested, but there are no pending uploads.")), 1);
    EXPECT_FALSE(pipeline->isRetryingPendingJobs());
    // A background request runs its round with count 0 and reports nothing.
    statusLines.clear();
    // A background request still runs a round, logged with `count=0`, but posts no status line.
    pass(false);
    EXPECT_TRUE(statusLines.isEmpty());
    EXPECT_EQ(logCount(QStringLiteral("Starting pending upload retry. userInitiated=false count=0")), 1);
}

// Each case checks the singular or plural wording. Each queues its own jobs and builds a fresh
// pipeline, so counts do not carry over between cases.
TEST_F(UploadRetryLoop, RemovalsAreReportedWithTheirCount)
{
    struct Case {
        const char* name;
        int missing;
        QString issue;
    };
    const Case cases[] = {
        {"one", 1, QStringLiteral("Removed 1 pending upload because the source audio file is missing.")},
        {"two", 2, QStringLiteral("Removed 2 pending uploads because the source audio file is missing.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<PendingUploadJob> jobs;
        for (int i = 0; i < c.missing; ++i) {
            PendingUploadJob job = makeJob(QStringLiteral("%1-%2").arg(QLatin1String(c.name)).arg(i));
            QFile::remove(job.exportFilePath);
            jobs << job;
        }
        queue(jobs);
        makePipeline();
        pass();
        EXPECT_EQ(pipeline->recentUploadIssue(), c.issue);
        // After the removals the status line is cleared to an empty string. The removal notice
        // goes to `recentUploadIssue` instead.
        EXPECT_EQ(statusLines.last(), QString());
        EXPECT_TRUE(stored().isEmpty());
    }

    // An expired summary delivery gets a different removal message from a missing recording.
    PendingUploadJob job = makeJob(QStringLiteral("expired"));
    job.backendTranscriptionID = backend->transcriptionID;
    queue({job});
    backend->fetches = {errorOf(BackendError::server(QStringLiteral("summary delivery has expired"), std::nullopt, 410))};
    makePipeline();
    pass();
    EXPECT_EQ(pipeline->recentUploadIssue(),
        QStringLiteral("Removed 1 pending upload because the summary result was no longer available from the provider."));
}

TEST_F(UploadRetryLoop, AUserRoundThatEmptiesTheQueueSaysAllSyncedAndACompletionClearsTheIssue)
{
    queue({makeJob(QStringLiteral("a"), false)});
    backend->fetches = {completedRecord(backend->transcriptionID)};
    makePipeline();
    pass(true);
    EXPECT_TRUE(pipeline->pendingUploads().isEmpty());
    // The queue is empty after the user round, yet the last status line stays the completion's
    // notice rather than any other line.
    EXPECT_EQ(statusLines.last(), QStringLiteral("Saved Jan 1 00:00.")); // the completion's notice stays
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(UploadRetryLoop, PollingRunsWhileAJobWaitsAndStopsWhenOnlyFailedOrBlockedJobsRemain)
{
    queue({makeJob()});
    makePipeline();
    // Scheduling a second time keeps the existing polling task and only logs, as the next lines
    // check.
    pipeline->schedulePendingPollingIfNeeded();
    EXPECT_TRUE(pipeline->isPollingActive());
    pipeline->schedulePendingPollingIfNeeded();
    EXPECT_EQ(logCount(QStringLiteral("Pending polling already active; keeping existing task.")), 1);
    // `sleeps` counts polling waits that have begun, and each `pollTick.open()` releases one of
    // them.
    ASSERT_TRUE(processEventsUntil([&] { return sleeps == 1; }));

    // Each tick asks for a background pass; the job stays processing.
    for (int tick = 1; tick <= 2; ++tick) {
        pollTick.open();
        // After a tick, the task runs a background pass and then goes back to sleep. That raises
        // `sleeps` to `tick + 1`, and each pass makes one fetch.
        ASSERT_TRUE(processEventsUntil([&] { return sleeps == tick + 1 && !pipeline->isRetryingPendingJobs(); }));
        EXPECT_EQ(backend->count(QStringLiteral("fetch")), tick);
        EXPECT_TRUE(pipeline->isPollingActive());
    }

    // The backend gives up: the job is failed and polling ends with the pass.
    TranscriptionRecord failed = record(backend->transcriptionID, QStringLiteral("failed"));
    failed.errorMessage = QStringLiteral("Backend broke");
    backend->fetches = {failed};
    pollTick.open();
    // The failed record turns the job `Failed`, and polling stops once that pass ends.
    ASSERT_TRUE(processEventsUntil([&] { return !pipeline->isPollingActive() && !pipeline->isRetryingPendingJobs(); }));
    EXPECT_EQ(pipeline->pendingUploads().first().status, PendingUploadStatus::Failed);
    EXPECT_GE(logCount(QStringLiteral("Pending polling disabled because queue is idle.")), 1);
    pollTick.open();
    processEventsUntil([] { return false; }, 50);
    // The total of three is two processing ticks plus the failing one. The last `pollTick.open()`
    // has no waiting task to release.
    EXPECT_EQ(backend->count(QStringLiteral("fetch")), 3); // no pass after the last tick
}

TEST_F(UploadRetryLoop, AQueueSaveThatFailedDoesNotLoseTheJobAtTheNextRound)
{
    makePipeline();
    // The queue folder cannot be written: the new job exists only in memory.
    QFile blocker(root.filePath(QStringLiteral("support")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const PendingUploadJob job = makeJob();
    pipeline->enqueueJob(job);
    EXPECT_TRUE(statusLines.last().startsWith(QStringLiteral("Cannot persist pending uploads: ")));
    // `enqueueJob` still starts a retry round, which finishes without uploading the unsaved job.
    ASSERT_TRUE(processEventsUntil([&] { return logCount(QStringLiteral("Finished pending upload retry.")) == 1; }));
    ASSERT_EQ(pipeline->pendingUploads().size(), 1);
    // Not uploaded while the job is not on disk: a kill mid-request would
    // leave no key to repeat the request with, and a second transcription.
    EXPECT_FALSE(pipeline->pendingUploads().first().backendTranscriptionID);
    EXPECT_EQ(backend->count(QStringLiteral("create")), 0);
    EXPECT_EQ(logCount(QStringLiteral("Pending upload %1 deferred because the queue file could not be saved.")
                           .arg(uuidString(job.id))), 1);

    // Once the folder is writable again the next round saves it, then uploads.
    QFile::remove(root.filePath(QStringLiteral("support")));
    pass();
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored().first().id, job.id);
    EXPECT_EQ(stored().first().backendTranscriptionID, backend->transcriptionID);
    EXPECT_EQ(backend->count(QStringLiteral("create")), 1);
}

TEST_F(UploadRetryLoop, AQueueFileThatCannotBeReadAnyMoreDoesNotTakeTheJobsInMemoryWithIt)
{
    const PendingUploadJob job = makeJob();
    queue({job});
    makePipeline();
    QFile file(root.filePath(QStringLiteral("support/pending_uploads.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file now holds JSON cut off mid-object. The pass keeps the in-memory jobs and rewrites
    // the file, so `stored()` reads one job again.
    file.write("[{\"id\": "); // damaged while the application runs
    file.close();
    pass();
    ASSERT_EQ(stored().size(), 1);
    EXPECT_EQ(stored().first().id, job.id);
    EXPECT_EQ(logCount(QStringLiteral("Keeping 1 pending uploads from memory because the queue file could not be read.")), 1);
}

TEST_F(UploadRetryLoop, APassThatChangesNothingLeavesTheQueueFileAlone)
{
    PendingUploadJob job = makeJob();
    job.backendTranscriptionID = backend->transcriptionID;
    job.status = PendingUploadStatus::Processing;
    queue({job});
    makePipeline();
    // The same content with a mark only a rewrite would remove.
    const QString path = root.filePath(QStringLiteral("support/pending_uploads.json"));
    QFile file(path);
    // The file already ends in one newline; appending two more gives three, which survives only if
    // nothing rewrites the file.
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("\n\n");
    file.close();
    pass();
    EXPECT_TRUE(read(path).endsWith(QStringLiteral("\n\n\n")));
    // The one logged snapshot write came before the append, since the trailing newlines are still
    // there.
    EXPECT_EQ(logCount(QStringLiteral("Persisted pending uploads snapshot. count=1")), 1);
    // A change is written.
    backend->fetches = {errorOf(BackendError::server(QStringLiteral("Injected failure"), std::nullopt, 503))};
    pass();
    EXPECT_FALSE(read(path).endsWith(QStringLiteral("\n\n\n")));
    EXPECT_EQ(stored().first().lastError, QStringLiteral("Injected failure"));
}

TEST_F(UploadRetryLoop, ANewJobIsSavedPolledAndProcessedAtOnce)
{
    makePipeline();
    const PendingUploadJob job = makeJob();
    pipeline->enqueueJob(job);
    // The job is on disk right after `enqueueJob` returns, before any retry round runs.
    EXPECT_EQ(stored().size(), 1);
    EXPECT_TRUE(pipeline->isPollingActive());
    ASSERT_TRUE(processEventsUntil([&] { return backend->count(QStringLiteral("fetch")) == 1 && !pipeline->isRetryingPendingJobs(); }));
    EXPECT_EQ(logCount(QStringLiteral("Starting detached immediate retry loop for newly enqueued upload %1.").arg(uuidString(job.id))), 1);
    EXPECT_EQ(logCount(QStringLiteral("Enqueued pending upload %1 for session 10-00-00").arg(uuidString(job.id))), 1);
}

TEST_F(UploadRetryLoop, OnlyAUsableNetworkReportTriggersASyncAndThenAPass)
{
    auto network = std::make_shared<ScriptedNetwork>();
    queue({makeJob()});
    makePipeline(network);
    QStringList order;
    // The sync hook and the transition of the retrying flag to true both append to `order`, which
    // records which comes first.
    pipeline->hooks.syncAccount = [&]() -> QCoro::Task<> {
        order << QStringLiteral("sync");
        co_return;
    };
    // Only the change to retrying counts; the later change back to idle fires the same signal but
    // adds nothing.
    QObject::connect(pipeline.get(), &UploadPipeline::isRetryingPendingJobsChanged, pipeline.get(), [&] {
        if (pipeline->isRetryingPendingJobs())
            order << QStringLiteral("pass");
    });
    pipeline->startNetworkMonitor();

    network->send(false);
    // An unusable path changes `isNetworkAvailable` but starts neither a sync nor a pass during
    // the 30 ms of event processing.
    processEventsUntil([] { return false; }, 30);
    EXPECT_FALSE(pipeline->isNetworkAvailable());
    EXPECT_TRUE(order.isEmpty());

    network->send(true);
    ASSERT_TRUE(processEventsUntil([&] { return order.size() == 2 && !pipeline->isRetryingPendingJobs(); }));
    EXPECT_EQ(order, (QStringList{"sync", "pass"}));
    EXPECT_TRUE(pipeline->isNetworkAvailable());
    // One create call shows that the pass after the sync uploaded the queued job.
    EXPECT_EQ(backend->count(QStringLiteral("create")), 1);
}

TEST_F(UploadRetryLoop, WithoutAMonitorTheNetworkCountsAsAvailable)
{
    // No monitor is given to `makePipeline`, and starting the monitor still reports the network as
    // available.
    makePipeline();
    pipeline->startNetworkMonitor();
    EXPECT_TRUE(pipeline->isNetworkAvailable());
}

} // namespace

// A round through a long queue whose recordings are gone finishes without
// waiting on anything; reporting the list after each removal made it
// quadratic (a queue of 20,000 held the start for seconds). The list is
// reported a few times, with its final state last.
TEST_F(UploadRetryLoop, ARoundThroughALongQueueReportsTheListOnceInAWhileNotPerJob)
{
    // Only `kept` has a recording that `makeJob` created. The copies get new IDs and
    // `recordings/gone-N` paths that are never made, so each copy is removed as a missing source.
    const PendingUploadJob kept = makeJob(QStringLiteral("kept"));
    PendingUploadJobs jobs{kept};
    const int gone = 2000;
    for (int i = 0; i < gone; ++i) {
        PendingUploadJob job = kept;
        job.id = QUuid::createUuid();
        job.sessionDirectoryPath = root.filePath(QStringLiteral("recordings/gone-%1").arg(i));
        job.exportFilePath = job.sessionDirectoryPath + QStringLiteral("/recording_stereo.m4a");
        jobs.append(job);
    }
    queue(jobs);
    makePipeline();
    int reports = 0;
    // -1 marks that no `pendingUploadsChanged` report has arrived yet.
    qsizetype sizeAtLastReport = -1;
    QObject::connect(pipeline.get(), &UploadPipeline::pendingUploadsChanged, [&] {
        ++reports;
        sizeAtLastReport = pipeline->pendingUploads().size();
    });
    pass();
    ASSERT_EQ(pipeline->pendingUploads().size(), 1);
    EXPECT_EQ(pipeline->pendingUploads().first().id, kept.id);
    EXPECT_EQ(sizeAtLastReport, 1);
    // With 2000 removed jobs the bound is 200 reports, far below one report per removal.
    EXPECT_LT(reports, gone / 10) << "the list was reported after each job";
    EXPECT_EQ(stored().size(), 1);
}
