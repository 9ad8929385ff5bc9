/*
 * Turns the pending-upload list into the tray's one-line explanation and decides whether a manual
 * retry is offered. Both answers read only each job's status and last error.
 */
#include "model/PendingUploadsStatusCopy.h"

#include <algorithm>

namespace kestrova::PendingUploadsStatusCopy {

namespace {

bool hasStatus(const PendingUploadJobs& jobs, PendingUploadStatus status)
{
    return std::any_of(jobs.begin(), jobs.end(), [status](const auto& job) { return job.status == status; });
}

bool hasError(const PendingUploadJobs& jobs)
{
    // An error counts only when it is present and non-empty, so a job whose lastError is an empty
    // string neither changes the text nor enables retry.
    return std::any_of(jobs.begin(), jobs.end(),
        [](const auto& job) { return job.lastError && !job.lastError->isEmpty(); });
}

} // namespace

QString summary(const PendingUploadJobs& jobs, bool isRetrying)
{
    // The checks run in priority order. An empty list gives an empty string, and a running retry
    // outranks everything else. Example: one blocked job plus one job with an error reads as
    // paused, not as retrying.
    if (jobs.isEmpty())
        return {};
    if (isRetrying)
        return QStringLiteral("Syncing pending uploads\u2026");
    if (hasStatus(jobs, PendingUploadStatus::Blocked))
        return QStringLiteral("Uploads are paused until access is active.");
    if (hasError(jobs))
        return QStringLiteral("Will retry automatically. You can also retry now.");
    if (hasStatus(jobs, PendingUploadStatus::Processing))
        return QStringLiteral("Uploading in the background\u2026");
    return QStringLiteral("Will retry automatically in the background.");
}

bool supportsManualRetry(const PendingUploadJobs& jobs)
{
    // Retry is offered on the same two conditions that pick the paused and retry texts in summary.
    return hasStatus(jobs, PendingUploadStatus::Blocked) || hasError(jobs);
}

} // namespace kestrova::PendingUploadsStatusCopy
