#pragma once

#include "foundation/AppError.h"

#include <QNetworkReply>

namespace kestrova {

// A transfer that never produced an HTTP answer: no connection, a time-out,
// a cancelled transfer. Kept apart from BackendError and AuthRefreshFailure so
// callers can treat it as passing. The code is Qt's QNetworkReply::NetworkError.
class URLError : public AppError {
public:
    URLError(QNetworkReply::NetworkError error, QString message);

    static URLError cancelled();
    static URLError timedOut();

    QNetworkReply::NetworkError networkError() const { return static_cast<QNetworkReply::NetworkError>(code()); }
    // The transfer was stopped on purpose (the caller's TaskHandle, or the
    // network manager going away) rather than failing.
    bool isCancelled() const { return networkError() == QNetworkReply::OperationCanceledError; }
    bool isTimedOut() const { return networkError() == QNetworkReply::TimeoutError; }

    static inline const QString domainName = QStringLiteral("QNetworkReply");
};

} // namespace kestrova
