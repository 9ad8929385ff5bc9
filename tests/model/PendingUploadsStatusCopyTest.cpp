/*
 * Tests the summary text and manual-retry flag that PendingUploadsStatusCopy derives from a list
 * of jobs and a retrying flag. Also tests the post-recording overlay prompt chosen from a stop
 * reason.
 */
#include "model/ActionOverlayPrompt.h"
#include "model/PendingUploadsStatusCopy.h"

#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Only id, status and lastError are set. createUuid keeps the jobs in one list distinct.
PendingUploadJob job(PendingUploadStatus status, std::optional<QString> lastError = std::nullopt)
{
    PendingUploadJob j;
    j.id = QUuid::createUuid();
    j.status = status;
    j.lastError = std::move(lastError);
    return j;
}

struct CopyCase {
    const char* name;
    PendingUploadJobs jobs;
    bool isRetrying;
    QString summary;
    bool supportsManualRetry;
};

} // namespace

// Precedence for non-empty lists: a running retry wins, then blocked, then any lastError, then
// processing, then the background text. An empty list gives an empty string even while retrying.
// Retry is offered for blocked or errored jobs, not for processing-only ones. An empty lastError
// counts as no error, and completed jobs still count toward the background text.
TEST(PendingUploadsStatusCopy, SummaryAndManualRetryFollowTheirOrderOfPrecedence)
{
    using S = PendingUploadStatus;
    const QString paused = QStringLiteral("Uploads are paused until access is active.");
    const QString retryNow = QStringLiteral("Will retry automatically. You can also retry now.");
    const QString background = QStringLiteral("Will retry automatically in the background.");
    const QString uploading = QStringLiteral("Uploading in the background\u2026");
    const QString syncing = QStringLiteral("Syncing pending uploads\u2026");
    const CopyCase cases[] = {
        {"Empty", {}, false, QString(), false},
        {"EmptyWhileRetrying", {}, true, QString(), false},
        {"RetryingWinsOverBlocked", {job(S::Blocked)}, true, syncing, true},
        {"BlockedWinsOverError", {job(S::Processing, "boom"), job(S::Blocked)}, false, paused, true},
        {"ErrorWinsOverProcessing", {job(S::Processing), job(S::PendingUpload, "boom")}, false, retryNow, true},
        {"ProcessingOnly", {job(S::Processing), job(S::Processing)}, false, uploading, false},
        {"FailedWithEmptyError", {job(S::Failed, QString())}, false, background, false},
        {"PendingUploadOnly", {job(S::PendingUpload)}, false, background, false},
        {"CompletedStillCounts", {job(S::Completed)}, false, background, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PendingUploadsStatusCopy::summary(c.jobs, c.isRetrying), c.summary);
        EXPECT_EQ(PendingUploadsStatusCopy::supportsManualRetry(c.jobs), c.supportsManualRetry);
    }
}

// A missing stop reason is treated like a manual stop. Each post-recording kind keeps the folder
// as payload and offers "Open folder", while the start reminder offers "Start now".
TEST(ActionOverlayPrompt, PostRecordingPromptFollowsTheStopReason)
{
    using K = ActionOverlayPrompt::Kind;
    const std::pair<std::optional<RecordingStopReason>, K> cases[] = {
        {std::nullopt, K::RecordingSaved},
        {RecordingStopReason::manual, K::RecordingSaved},
        {RecordingStopReason::maximumDurationReached, K::RecordingStoppedByDurationLimit},
        {RecordingStopReason::captureInterrupted, K::RecordingInterrupted},
    };
    for (const auto& [reason, kind] : cases) {
        const auto prompt = makePostRecordingOverlayPrompt(reason, QStringLiteral("/s/1"));
        EXPECT_EQ(prompt.kind, kind);
        EXPECT_EQ(prompt.payload, QStringLiteral("/s/1"));
        EXPECT_EQ(prompt.primaryActionTitle(), QStringLiteral("Open folder"));
    }
    EXPECT_EQ(ActionOverlayPrompt::startRecording(QStringLiteral("m")).detail(), QStringLiteral("m"));
    EXPECT_EQ(ActionOverlayPrompt::startRecording(QStringLiteral("m")).primaryActionTitle(), QStringLiteral("Start now"));
    // Equal only with the same case and payload.
    EXPECT_NE(makePostRecordingOverlayPrompt(std::nullopt, "/a"), makePostRecordingOverlayPrompt(std::nullopt, "/b"));
    EXPECT_NE(makePostRecordingOverlayPrompt(std::nullopt, "/a"),
        makePostRecordingOverlayPrompt(RecordingStopReason::captureInterrupted, "/a"));
}
