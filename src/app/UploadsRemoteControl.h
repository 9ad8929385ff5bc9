#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QPointer>
#include <QString>

namespace kestrova {

class UploadPipeline;

// The queued jobs as `kestrova status` lists them: one entry per job with its
// session folder, status and last error, then the last upload issue.
QString uploadQueueReport(const UploadPipeline& uploads);

// Answers RetryUploads once a user-initiated pass (and any round queued
// behind a running one) has finished: (true, the queue summary).
void replyAfterUploadRetry(QPointer<UploadPipeline> uploads, QDBusConnection bus, QDBusMessage message);

} // namespace kestrova
