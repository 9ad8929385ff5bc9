#pragma once

#include "model/PendingUploadJob.h"

namespace kestrova {

// The short texts the interface shows for the upload queue.
namespace PendingUploadsStatusCopy {
QString summary(const PendingUploadJobs& jobs, bool isRetrying);
bool supportsManualRetry(const PendingUploadJobs& jobs);
} // namespace PendingUploadsStatusCopy

} // namespace kestrova
