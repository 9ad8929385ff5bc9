#pragma once

#include "foundation/Clock.h"
#include "foundation/TaskHandle.h"
#include "model/AuthorizedSessionProviding.h"
#include "model/PendingUploadJob.h"
#include "model/PendingUploadStore.h"
#include "model/uploads/NetworkPathMonitoring.h"
#include "notes/MeetingNotePrompting.h"
#include "services/BackendServing.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

enum class PendingUploadProcessOutcome { kept, removedMissingSource, removedExpiredSummaryDelivery, completed };

struct UploadPipelineDependencies {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<BackendServing> backendClient;
    std::shared_ptr<PendingUploadStoring> store;
    std::shared_ptr<MeetingNotePrompting> meetingNotePrompter;
    // Nothing: the network always counts as available.
    std::shared_ptr<NetworkPathMonitoring> networkMonitor;
};

// Carries every queued recording to its result files: the job list and its
// queue file, the processing of one job, the single-flight retry loop, the
// polling while the backend works, and the reaction to connectivity.
// Main thread only.
class UploadPipeline : public QObject {
    Q_OBJECT
    Q_PROPERTY(kestrova::PendingUploadJobs pendingUploads READ pendingUploads NOTIFY pendingUploadsChanged)
    Q_PROPERTY(int pendingUploadCount READ pendingUploadCount NOTIFY pendingUploadsChanged)
    Q_PROPERTY(bool isRetryingPendingJobs READ isRetryingPendingJobs NOTIFY isRetryingPendingJobsChanged)
    Q_PROPERTY(QString recentUploadIssue READ recentUploadIssue NOTIFY recentUploadIssueChanged)
    Q_PROPERTY(bool isNetworkAvailable READ isNetworkAvailable NOTIFY isNetworkAvailableChanged)
    Q_PROPERTY(bool supportsManualRetry READ supportsManualRetry NOTIFY pendingUploadsChanged)
    // The settings window's queue section: jobs wait, a retry runs, or an issue is recent.
    Q_PROPERTY(bool showsPendingUploadsSection READ showsPendingUploadsSection NOTIFY showsPendingUploadsSectionChanged)

public:
    UploadPipeline(AuthorizedSessionProviding& session, UploadPipelineDependencies dependencies, QObject* parent = nullptr);
    ~UploadPipeline() override;

    // What the pipeline asks of the rest of the model; set by AppModel.
    struct Hooks {
        std::function<void(const QString&)> setStatusLine;
        // A job finished: the model records the session as its latest saved one
        // and returns the "Saved …" notice (empty when it has none).
        std::function<QString(const QString& sessionDirectoryPath, const QDateTime& savedAt)> markSessionSaved;
        std::function<void(const PendingUploadJob&)> presentPostRecordingOverlayAfterPendingUploadCompletion;
        // Both the summary and the call-details switches are on.
        std::function<bool()> shouldAskForCallDetails;
        std::function<void()> dismissMenuBarWindow;
        // Run before the pass that a returning network triggers.
        std::function<QCoro::Task<>()> syncAccount;
    };
    Hooks hooks;

    // Production defaults; tests shorten them.
    std::chrono::milliseconds pollingInterval{5000};
    std::chrono::milliseconds menuBarDismissPause{120};
    // How the polling task waits; true when the full time passed.
    std::function<QCoro::Task<bool>(std::chrono::milliseconds, TaskHandle)> sleep = cancellableSleep;

    const PendingUploadJobs& pendingUploads() const { return m_jobs; }
    int pendingUploadCount() const { return int(m_jobs.size()); }
    bool isRetryingPendingJobs() const { return m_isRetryingPendingJobs; }
    QString recentUploadIssue() const { return m_recentUploadIssue; }
    bool showsPendingUploadsSection() const
    {
        return !m_jobs.isEmpty() || m_isRetryingPendingJobs || !m_recentUploadIssue.isEmpty();
    }
    bool isNetworkAvailable() const;
    bool supportsManualRetry() const;
    bool isPollingActive() const { return m_pollingTask.has_value() && !m_pollingTask->isCancelled(); }

    // Reads the queue file into the list (start-up); writes nothing.
    void loadQueue();
    // Adds a finished recording's job, saves the queue, and asks for a pass.
    // Whether the queue file now holds the job.
    bool enqueueJob(const PendingUploadJob& job);
    void persistPendingUploads();

    QCoro::Task<> retryPendingUploads(bool userInitiated);
    // A user-initiated pass that returns only once the loop is idle again
    // (including a round queued behind a running pass).
    QCoro::Task<> retryPendingUploadsAndWait();
    Q_INVOKABLE void retryNow();
    void schedulePendingPollingIfNeeded();
    QCoro::Task<PendingUploadProcessOutcome> processPendingJob(int index);

    void startNetworkMonitor();
    // Cancels the polling task and stops reacting to the network.
    void stop();

signals:
    void pendingUploadsChanged();
    void isRetryingPendingJobsChanged();
    void recentUploadIssueChanged();
    void showsPendingUploadsSectionChanged();
    void isNetworkAvailableChanged();
    // A retry loop (with any queued rounds) has ended.
    void retryLoopFinished();

private:
    // Result files.
    QCoro::Task<> persistCompletedResult(TranscriptionRecord record, QString accessToken, PendingUploadJob job);
    void persistSummaryArtifacts(const QString& summaryText, const TranscriptionRecord& transcription,
        const PendingUploadJob& job, const MeetingNoteInput& noteInput);
    void persistNoSpeechDetectedResult(const PendingUploadJob& job);
    QCoro::Task<> acknowledgeTranscriptPersistenceIfNeeded(QString accessToken, QUuid transcriptionID, QString sessionName);
    QCoro::Task<> acknowledgeSummaryDeliveryIfNeeded(QString accessToken, QUuid transcriptionID, QString sessionName);
    QCoro::Task<MeetingNoteInput> resolvedMeetingNoteInput(PendingUploadJob job, TranscriptionRecord transcription);
    QCoro::Task<MeetingNoteInput> collectMeetingNoteInput(PendingUploadJob job, TranscriptionRecord transcription);

    // Processing helpers.
    QCoro::Task<std::optional<PendingUploadProcessOutcome>> attemptPendingJob(QUuid jobID, PendingUploadJob& job);
    PendingUploadProcessOutcome complete(const PendingUploadJob& job, const QString& message);
    int indexOfJob(const QUuid& id) const;
    void writeBack(const PendingUploadJob& job);
    void removeJobs(const QUuid& id);

    void reloadQueueForRound();
    QCoro::Task<> runPolling(TaskHandle handle);
    QCoro::Task<> runNetworkFollowUp();
    void handlePathUpdate(bool satisfied);

    void setJobs(const PendingUploadJobs& jobs);
    // Reports a change of the list: at once, or during a round once per turn
    // of the event loop, so a round through a long queue costs linear time.
    void jobsChanged();
    void setIsRetryingPendingJobs(bool value);
    void setRecentUploadIssue(const QString& value);
    void setStatusLine(const QString& value);

    AuthorizedSessionProviding& m_session;
    UploadPipelineDependencies m_deps;
    PendingUploadJobs m_jobs;
    mutable qsizetype m_lastIndex = 0; // where the last job looked up was: rounds go in order
    bool m_coalesceChanges = false;
    bool m_changeQueued = false;
    bool m_isRetryingPendingJobs = false;
    bool m_isRetryingInternally = false;
    bool m_pendingUserInitiatedRetry = false;
    bool m_lastSaveFailed = false;
    // What the queue file is known to hold; nothing when unknown.
    std::optional<PendingUploadJobs> m_fileJobs;
    QString m_recentUploadIssue;
    std::optional<TaskHandle> m_pollingTask;
    bool m_networkMonitorStarted = false;
    bool m_stopped = false;
};

} // namespace kestrova
