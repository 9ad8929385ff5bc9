/*
 * Builds the error a turned-down refresh becomes. The two named factories fix the kind, and the
 * private constructor stores it under the "AuthRefreshFailure" domain together with the HTTP
 * status, the server's error code and the response body, so callers can decide between a retry and
 * a new sign-in.
 */
#include "services/AuthRefreshFailure.h"

namespace kestrova {

// The enum value doubles as the AppError code: Transient gives 0 and Terminal 1, so reordering the
// enum changes the codes callers see.
AuthRefreshFailure::AuthRefreshFailure(Kind kind, QString message, std::optional<int> statusCode,
                                       std::optional<QString> errorCode, std::optional<QString> responseBody)
    : AppError(QStringLiteral("AuthRefreshFailure"), static_cast<int>(kind), std::move(message))
    , m_kind(kind)
    , m_statusCode(statusCode)
    , m_errorCode(std::move(errorCode))
    , m_responseBody(std::move(responseBody))
{
}

AuthRefreshFailure AuthRefreshFailure::transient(QString message, std::optional<int> statusCode,
                                                 std::optional<QString> errorCode, std::optional<QString> responseBody)
{
    return AuthRefreshFailure(Kind::Transient, std::move(message), statusCode, std::move(errorCode),
                              std::move(responseBody));
}

AuthRefreshFailure AuthRefreshFailure::terminal(QString message, std::optional<int> statusCode,
                                                std::optional<QString> errorCode, std::optional<QString> responseBody)
{
    return AuthRefreshFailure(Kind::Terminal, std::move(message), statusCode, std::move(errorCode),
                              std::move(responseBody));
}

} // namespace kestrova
