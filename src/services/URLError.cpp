/*
 * Builds URLError values whose code is the QNetworkReply error; cancelled and timedOut make the
 * codes isCancelled and isTimedOut test for.
 */
#include "services/URLError.h"

namespace kestrova {

URLError::URLError(QNetworkReply::NetworkError error, QString message)
    : AppError(domainName, static_cast<int>(error), std::move(message))
{
}

URLError URLError::cancelled()
{
    return URLError(QNetworkReply::OperationCanceledError, QStringLiteral("cancelled"));
}

URLError URLError::timedOut()
{
    return URLError(QNetworkReply::TimeoutError, QStringLiteral("The request timed out."));
}

} // namespace kestrova
