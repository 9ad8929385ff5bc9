/*
 * Keeps the pending upload list in memory, in step with its store, and drives the single-flight
 * retry loop over it. enqueueJob, polling, a returning network and the user all lead to
 * retryPendingUploads. Each round rereads the queue, processes jobs one by one by id, saves once
 * and reports counts. A call made while a loop runs queues at most one extra user round instead of
 * running in parallel. List changes go through jobsChanged, which during a loop folds them into
 * one queued signal per event-loop turn, and m_fileJobs mirrors the file so an unchanged list is
 * not rewritten.
 */
#include "model/uploads/UploadPipeline.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/DateFormatting.h"
#include "foundation/RegularFile.h"
#include "foundation/TaskHandle.h"
#include "foundation/UsageReporting.h"
#include "model/PendingUploadsStatusCopy.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPointer>

namespace kestrova {

namespace {

void logUploads(const QString& message) { AppLogger::info(AppLogger::Category::Uploads, message); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Example: count 1 gives "Removed 1 pending upload because …", count 3 gives "uploads". The reason
// is appended verbatim.
QString removalReport(int count, const char* reason)
{
    return QStringLiteral("Removed %1 pending %2 because %3")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("upload") : QStringLiteral("uploads"))
        .arg(QLatin1String(reason));
}

} // namespace

UploadPipeline::UploadPipeline(AuthorizedSessionProviding& session, UploadPipelineDependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_session(session)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.clock)
        m_deps.clock = Clock::system();
    // The shared flag holds the last published state, so showsPendingUploadsSectionChanged fires
    // only when the value really flips, not on every change of its three inputs.
    auto section = std::make_shared<bool>(showsPendingUploadsSection());
    for (auto changed : {&UploadPipeline::pendingUploadsChanged, &UploadPipeline::isRetryingPendingJobsChanged,
             &UploadPipeline::recentUploadIssueChanged}) {
        connect(this, changed, this, [this, section] {
            const bool shows = showsPendingUploadsSection();
            if (shows == *section)
                return;
            *section = shows;
            emit showsPendingUploadsSectionChanged();
        });
    }
}

UploadPipeline::~UploadPipeline()
{
    stop();
}

void UploadPipeline::stop()
{
    // m_stopped blocks queued passes, new polling and network follow-ups; nothing here resets it.
    m_stopped = true;
    if (m_pollingTask)
        m_pollingTask->cancel();
    m_pollingTask.reset();
    // The monitor is cancelled only if this pipeline started it.
    if (m_deps.networkMonitor && m_networkMonitorStarted)
        m_deps.networkMonitor->cancel();
    m_networkMonitorStarted = false;
}

bool UploadPipeline::isNetworkAvailable() const
{
    // Without a monitor the network counts as available.
    return !m_deps.networkMonitor || m_deps.networkMonitor->isPathSatisfied();
}

bool UploadPipeline::supportsManualRetry() const
{
    return PendingUploadsStatusCopy::supportsManualRetry(m_jobs);
}

void UploadPipeline::loadQueue()
{
    const PendingUploadJobs loaded = m_deps.store->load();
    // Recording what the file holds lets the next persist skip an identical write.
    m_fileJobs = loaded;
    setJobs(loaded);
}

void UploadPipeline::persistPendingUploads()
{
    try {
        // The file already holds exactly this list (polling rounds mostly
        // change nothing): writing and syncing it again would only cost.
        if (m_fileJobs != m_jobs)
            m_deps.store->save(m_jobs);
        // After a successful or skipped save, the file is known to match the list.
        m_fileJobs = m_jobs;
        m_lastSaveFailed = false;
        logUploads(QStringLiteral("Persisted pending uploads snapshot. count=%1").arg(m_jobs.size()));
    } catch (const AppError& error) {
        m_lastSaveFailed = true;
        // Unknown file contents force the next persist to write, even if the list did not change.
        m_fileJobs.reset();
        setStatusLine(QStringLiteral("Cannot persist pending uploads: ") + error.description());
        AppLogger::error(AppLogger::Category::Uploads, QStringLiteral("Failed to persist pending uploads: ") + error.description());
    }
}

bool UploadPipeline::enqueueJob(const PendingUploadJob& job)
{
    // Appending to a copy lets setJobs compare the lists and signal once.
    PendingUploadJobs jobs = m_jobs;
    jobs.append(job);
    setJobs(jobs);
    persistPendingUploads();
    logUploads(QStringLiteral("Enqueued pending upload %1 for session %2")
                   .arg(uuidString(job.id), QFileInfo(QDir::cleanPath(job.sessionDirectoryPath)).fileName()));
    schedulePendingPollingIfNeeded();
    // An immediate pass for the new job, on the next turn and not awaited.
    QPointer<UploadPipeline> self(this);
    const QUuid id = job.id;
    // The QPointer guards against the pipeline being gone before the queued call runs. The
    // returned task is dropped, so the pass runs detached.
    QMetaObject::invokeMethod(this, [self, id] {
        if (!self || self->m_stopped)
            return;
        logUploads(QStringLiteral("Starting detached immediate retry loop for newly enqueued upload %1.").arg(uuidString(id)));
        self->retryPendingUploads(false);
    }, Qt::QueuedConnection);
    // false means the job exists only in memory; the next round keeps it through the merge in
    // reloadQueueForRound.
    return !m_lastSaveFailed;
}

void UploadPipeline::reloadQueueForRound()
{
    // A queue file that cannot be read is set aside by the store and reads as
    // empty; the jobs this process still holds must not go with it.
    const auto* fileStore = dynamic_cast<const PendingUploadStore*>(m_deps.store.get());
    // A link in the file's place counts as there, wherever it points.
    const auto fileIsThere = [fileStore] { return entryExists(fileStore->queueFilePath()); };
    // Checked before load, because a load that sets the file aside removes it. A store that is not
    // a PendingUploadStore skips this check.
    const bool fileExisted = fileStore && fileIsThere();
    PendingUploadJobs loaded = m_deps.store->load();
    // Example: the file existed, load returned nothing and the file is now gone. This counts as
    // set aside, not as an emptied queue.
    const bool fileSetAside = fileExisted && loaded.isEmpty() && !fileIsThere();
    if (m_lastSaveFailed || fileSetAside) {
        // The file is behind the list: a change whose save failed (a new job
        // among them) would be lost if the file replaced it. Keep the list and
        // add what only the file knows.
        PendingUploadJobs merged = m_jobs;
        for (const PendingUploadJob& job : loaded) {
            // For ids found in both, the memory copy wins; jobs only the file knows are appended
            // at the end.
            if (indexOfJob(job.id) < 0)
                merged.append(job);
        }
        AppLogger::warn(AppLogger::Category::Uploads,
            QStringLiteral("Keeping %1 pending uploads from memory because the queue file %2.")
                .arg(m_jobs.size())
                .arg(m_lastSaveFailed ? QStringLiteral("missed the last save") : QStringLiteral("could not be read")));
        loaded = merged;
        // The file no longer matches the list, so the next persist writes.
        m_fileJobs.reset();
    } else {
        m_fileJobs = loaded;
    }
    setJobs(loaded);
}

void UploadPipeline::retryNow()
{
    retryPendingUploads(true);
}

QCoro::Task<> UploadPipeline::retryPendingUploads(bool userInitiated)
{
    // Only one loop runs at a time. A user request made during a loop is remembered and run as one
    // more round; background requests are simply dropped.
    if (m_isRetryingInternally) {
        if (userInitiated) {
            m_pendingUserInitiatedRetry = true;
            setIsRetryingPendingJobs(true);
            setStatusLine(QStringLiteral("Syncing pending uploads\u2026"));
        }
        logUploads(QStringLiteral("Skipped retry because another retry loop is already running. userInitiated=") + boolText(userInitiated));
        co_return;
    }
    if (!m_deps.backendClient) {
        // A model built without a backend (tests of other concerns) keeps its jobs untouched.
        logUploads(QStringLiteral("Skipped retry because no backend client is configured."));
        co_return;
    }
    m_isRetryingInternally = true;
    setIsRetryingPendingJobs(true);
    // Once per loop, not for a queued round; the count is the queue as known before the file is read.
    UsageReporting::record(QStringLiteral("pending_retry_started"),
        {{QStringLiteral("user_initiated"), userInitiated}, {QStringLiteral("pending_jobs"), int(m_jobs.size())}});
    QPointer<UploadPipeline> self(this);
    // The first round reflects the caller; a queued user round later sets this to true.
    bool roundUserInitiated = userInitiated;
    // Jobs that finish without waiting on the network (a recording gone, an
    // expired session) would otherwise hold the event loop for the whole
    // queue, with a list change reported after each.
    m_coalesceChanges = true;
    QElapsedTimer sinceYield;
    sinceYield.start();
    while (true) {
        reloadQueueForRound();
        // Background rounds on an empty queue still go on to save and to schedule polling.
        if (roundUserInitiated && m_jobs.isEmpty()) {
            setStatusLine(QString());
            logUploads(QStringLiteral("Retry requested, but there are no pending uploads."));
            break;
        }
        logUploads(QStringLiteral("Starting pending upload retry. userInitiated=%1 count=%2")
                       .arg(boolText(roundUserInitiated))
                       .arg(m_jobs.size()));
        int completed = 0, removedMissingSource = 0, removedExpiredSummary = 0;
        // Ids are taken up front because processing may remove jobs from the list. Each id is
        // looked up again and skipped if it is gone.
        QList<QUuid> ids;
        for (const PendingUploadJob& job : std::as_const(m_jobs))
            ids.append(job.id);
        for (const QUuid& id : ids) {
            const int index = indexOfJob(id);
            if (index < 0)
                continue;
            const PendingUploadProcessOutcome outcome = co_await processPendingJob(index);
            // The pipeline may have been destroyed during the await, so self is checked before any
            // member is touched.
            if (!self)
                co_return;
            // After 20 ms of work without a break, the loop yields one event-loop turn so queued
            // signals and UI updates can run.
            if (sinceYield.elapsed() >= 20) {
                co_await cancellableSleep(std::chrono::milliseconds(0), TaskHandle());
                if (!self)
                    co_return;
                sinceYield.restart();
            }
            switch (outcome) {
            case PendingUploadProcessOutcome::completed: ++completed; break;
            case PendingUploadProcessOutcome::removedMissingSource: ++removedMissingSource; break;
            case PendingUploadProcessOutcome::removedExpiredSummaryDelivery: ++removedExpiredSummary; break;
            case PendingUploadProcessOutcome::kept: break;
            }
        }
        persistPendingUploads();
        schedulePendingPollingIfNeeded();
        // Only one issue is shown. Expired summaries take precedence over missing sources, and
        // either takes precedence over a completion clearing the issue.
        if (removedExpiredSummary > 0) {
            setRecentUploadIssue(removalReport(removedExpiredSummary, "the summary result was no longer available from the provider."));
            setStatusLine(QString());
        } else if (removedMissingSource > 0) {
            setRecentUploadIssue(removalReport(removedMissingSource, "the source audio file is missing."));
            setStatusLine(QString());
        } else if (completed > 0) {
            setRecentUploadIssue(QString());
        } else if (roundUserInitiated && m_jobs.isEmpty()) {
            setRecentUploadIssue(QString());
            setStatusLine(QStringLiteral("All pending uploads synced."));
        }
        schedulePendingPollingIfNeeded();
        logUploads(QStringLiteral("Finished pending upload retry. remaining=%1 summary='%2'")
                       .arg(m_jobs.size())
                       .arg(PendingUploadsStatusCopy::summary(m_jobs, m_isRetryingPendingJobs)));
        UsageReporting::record(QStringLiteral("pending_retry_completed"),
            {{QStringLiteral("user_initiated"), roundUserInitiated}, {QStringLiteral("remaining_jobs"), int(m_jobs.size())},
                {QStringLiteral("completed_jobs"), completed},
                {QStringLiteral("removed_missing_source"), removedMissingSource},
                {QStringLiteral("removed_expired_summary_delivery"), removedExpiredSummary}});
        // The queued user round runs only if jobs remain; with an empty queue the request is
        // dropped.
        if (m_pendingUserInitiatedRetry) {
            m_pendingUserInitiatedRetry = false;
            if (!m_jobs.isEmpty()) {
                logUploads(QStringLiteral("Running queued user-initiated pending upload retry."));
                roundUserInitiated = true;
                continue;
            }
        }
        break;
    }
    // Cleared again here because the break on an empty queue skips the reset above.
    m_pendingUserInitiatedRetry = false;
    m_isRetryingInternally = false;
    m_coalesceChanges = false;
    // Any coalesced change still waiting is emitted now. Clearing the flag makes the queued
    // invocation do nothing.
    if (m_changeQueued) {
        m_changeQueued = false;
        emit pendingUploadsChanged();
    }
    setIsRetryingPendingJobs(false);
    emit retryLoopFinished();
}

QCoro::Task<> UploadPipeline::retryPendingUploadsAndWait()
{
    QPointer<UploadPipeline> self(this);
    // Captured before the call. If a loop is already running, the call below only queues a round
    // and returns at once, so waiting for retryLoopFinished is needed.
    const bool joinsRunningLoop = m_isRetryingInternally;
    co_await retryPendingUploads(true);
    if (joinsRunningLoop && self && self->m_isRetryingInternally)
        co_await qCoro(self.data(), &UploadPipeline::retryLoopFinished);
}

void UploadPipeline::schedulePendingPollingIfNeeded()
{
    // Polling runs while any job is Processing or PendingUpload; otherwise any existing task is
    // cancelled.
    const bool active = std::any_of(m_jobs.cbegin(), m_jobs.cend(), [](const PendingUploadJob& job) {
        return job.status == PendingUploadStatus::Processing || job.status == PendingUploadStatus::PendingUpload;
    });
    if (active && !m_stopped) {
        // A live task is kept, so repeated calls never start parallel pollers.
        if (m_pollingTask && !m_pollingTask->isCancelled()) {
            logUploads(QStringLiteral("Pending polling already active; keeping existing task."));
            return;
        }
        if (m_pollingTask)
            m_pollingTask->cancel();
        logUploads(QStringLiteral("Scheduling background polling for pending uploads."));
        TaskHandle handle;
        m_pollingTask = handle;
        // Started detached; the handle is the only way to stop it.
        runPolling(handle);
        return;
    }
    if (m_pollingTask)
        m_pollingTask->cancel();
    m_pollingTask.reset();
    logUploads(QStringLiteral("Pending polling disabled because queue is idle."));
}

QCoro::Task<> UploadPipeline::runPolling(TaskHandle handle)
{
    QPointer<UploadPipeline> self(this);
    // Copied so that replacing sleep during a wait does not change this loop.
    const auto sleeper = sleep;
    while (!handle.isCancelled()) {
        co_await sleeper(pollingInterval, handle);
        if (handle.isCancelled() || !self)
            co_return;
        // Each wake runs a background pass. If a loop is already running, that pass returns at
        // once.
        co_await self->retryPendingUploads(false);
    }
}

void UploadPipeline::startNetworkMonitor()
{
    if (!m_deps.networkMonitor || m_networkMonitorStarted)
        return;
    m_networkMonitorStarted = true;
    QPointer<UploadPipeline> self(this);
    // The callback holds only a QPointer, so updates that arrive after destruction are ignored.
    m_deps.networkMonitor->start([self](bool satisfied) {
        if (self)
            self->handlePathUpdate(satisfied);
    });
}

void UploadPipeline::handlePathUpdate(bool satisfied)
{
    // Emitted for every report, usable or not, because isNetworkAvailable reads the monitor live.
    emit isNetworkAvailableChanged();
    if (!satisfied || m_stopped)
        return;
    runNetworkFollowUp();
}

QCoro::Task<> UploadPipeline::runNetworkFollowUp()
{
    QPointer<UploadPipeline> self(this);
    // The hook is copied before awaiting, so the running task keeps it even if hooks is changed
    // meanwhile.
    if (hooks.syncAccount) {
        const auto sync = hooks.syncAccount;
        co_await sync();
    }
    if (!self || self->m_stopped)
        co_return;
    co_await self->retryPendingUploads(false);
}

int UploadPipeline::indexOfJob(const QUuid& id) const
{
    // A round asks for each job in turn: the one looked up last, or the next
    // (the last one was kept), or the same place (it was removed).
    const qsizetype size = m_jobs.size();
    // Example: for the list [A,B,C] with the last index at 1 (B), asking for C hits index 2. If B
    // is removed, the list becomes [A,C] and C is found at index 1, the same place.
    for (qsizetype near : {m_lastIndex, m_lastIndex + 1}) {
        if (near >= 0 && near < size && m_jobs[near].id == id)
            return int(m_lastIndex = near);
    }
    for (qsizetype i = 0; i < size; ++i) {
        if (m_jobs[i].id == id)
            return int(m_lastIndex = i);
    }
    return -1;
}

void UploadPipeline::writeBack(const PendingUploadJob& job)
{
    const int index = indexOfJob(job.id);
    // An unchanged job causes no signal, and a job removed in the meantime is not added back.
    if (index < 0 || m_jobs[index] == job)
        return;
    m_jobs[index] = job;
    jobsChanged();
}

void UploadPipeline::removeJobs(const QUuid& id)
{
    // Ids are unique in the list; removing the first of a run of jobs (a
    // round removing missing recordings one after another) costs no move.
    const int index = indexOfJob(id);
    if (index < 0)
        return;
    m_jobs.removeAt(index);
    jobsChanged();
}

void UploadPipeline::setJobs(const PendingUploadJobs& jobs)
{
    // Equal lists emit nothing, so polling rounds that change nothing stay quiet.
    if (m_jobs == jobs)
        return;
    m_jobs = jobs;
    jobsChanged();
}

void UploadPipeline::jobsChanged()
{
    if (!m_coalesceChanges) {
        emit pendingUploadsChanged();
        return;
    }
    if (m_changeQueued)
        return;
    m_changeQueued = true;
    // Queued to the next turn, so many changes during a loop emit one signal. The check lets the
    // flush at the end of a loop cancel this call.
    QMetaObject::invokeMethod(this, [this] {
        if (!m_changeQueued)
            return;
        m_changeQueued = false;
        emit pendingUploadsChanged();
    }, Qt::QueuedConnection);
}

void UploadPipeline::setIsRetryingPendingJobs(bool value)
{
    if (m_isRetryingPendingJobs == value)
        return;
    m_isRetryingPendingJobs = value;
    emit isRetryingPendingJobsChanged();
}

void UploadPipeline::setRecentUploadIssue(const QString& value)
{
    if (m_recentUploadIssue == value)
        return;
    m_recentUploadIssue = value;
    emit recentUploadIssueChanged();
}

void UploadPipeline::setStatusLine(const QString& value)
{
    // Without the hook, the status text is discarded.
    if (hooks.setStatusLine)
        hooks.setStatusLine(value);
}

} // namespace kestrova
