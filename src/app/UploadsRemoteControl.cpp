/*
 * Builds the upload part of the remote status text and answers RetryUploads asynchronously.
 * replyAfterUploadRetry rejects the call with a D-Bus error when the pipeline is already gone;
 * otherwise it starts a coroutine that waits for the retry pass and then sends the reply itself,
 * holding the bus and message by value.
 */
#include "app/UploadsRemoteControl.h"

#include "model/PendingUploadsStatusCopy.h"
#include "model/uploads/UploadPipeline.h"

#include <QCoro/QCoroTask>
#include <QTextStream>

namespace kestrova {

namespace {

QCoro::Task<> retryThenReply(QPointer<UploadPipeline> uploads, QDBusConnection bus, QDBusMessage message)
{
    co_await uploads->retryPendingUploadsAndWait();
    // The pipeline can be destroyed while the coroutine waits; the QPointer then reads null, and
    // the caller still gets a reply, with false.
    if (!uploads) {
        bus.send(message.createReply(QVariantList{false, QStringLiteral("Kestrova is quitting.")}));
        co_return;
    }
    QString text = QStringLiteral("Pending uploads: %1").arg(uploads->pendingUploadCount());
    const QString summary = PendingUploadsStatusCopy::summary(uploads->pendingUploads(), uploads->isRetryingPendingJobs());
    if (!summary.isEmpty())
        text += QStringLiteral(" (") + summary + QLatin1Char(')');
    text += QLatin1Char('\n') + uploadQueueReport(*uploads);
    // trimmed() drops the trailing newline that the queue report ends with.
    bus.send(message.createReply(QVariantList{true, text.trimmed()}));
}

} // namespace

QString uploadQueueReport(const UploadPipeline& uploads)
{
    QString report;
    QTextStream out(&report);
    for (const PendingUploadJob& job : uploads.pendingUploads()) {
        out << "  - " << job.sessionDirectoryPath << ": " << pendingUploadStatusName(job.status) << '\n';
        if (job.lastError && !job.lastError->isEmpty())
            out << "    Last error: " << *job.lastError << '\n';
    }
    if (!uploads.recentUploadIssue().isEmpty())
        out << "Upload issue: " << uploads.recentUploadIssue() << '\n';
    return report;
}

void replyAfterUploadRetry(QPointer<UploadPipeline> uploads, QDBusConnection bus, QDBusMessage message)
{
    if (!uploads) {
        bus.send(message.createErrorReply(QDBusError::Failed, QStringLiteral("Kestrova is quitting.")));
        return;
    }
    retryThenReply(uploads, bus, message);
}

} // namespace kestrova
