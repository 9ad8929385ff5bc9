#pragma once

#include "model/PendingUploadJob.h"

#include <QString>
#include <exception>
#include <optional>

namespace kestrova {

// Pure decisions over the errors a pending job meets.

// A transfer stopped on purpose (URLError cancelled), not a failure of the job.
bool isTransientUploadCancellation(std::exception_ptr error);
// The backend lost the transcription a job points at: upload again.
bool shouldRestartUpload(std::exception_ptr error, const PendingUploadJob& job);
// The backend no longer holds the job's summary.
bool isSummaryDeliveryExpiredError(std::exception_ptr error);
bool isNoSpeechDetectedFailure(const std::optional<QString>& errorCode, const std::optional<QString>& message);

// The text users and the log see for an error.
QString errorDescription(std::exception_ptr error);
// "<domain> code=<code>" parts for log lines.
QString errorDomain(std::exception_ptr error);
int errorCode(std::exception_ptr error);

} // namespace kestrova
