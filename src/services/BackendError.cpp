/*
 * Builds the backend error values and decides whether an error counts as refused authorization.
 * The three factories fill the private constructor, which hands the kind's integer value to
 * AppError as its code along with the message. The backend error code and HTTP status live only in
 * the derived fields. The exception_ptr overload rethrows to reach the AppError overload, so both
 * apply one rule.
 */
#include "services/BackendError.h"

namespace kestrova {

BackendError::BackendError(Kind kind, QString message, std::optional<QString> code, std::optional<int> statusCode)
    : AppError(QStringLiteral("BackendError"), static_cast<int>(kind), std::move(message))
    , m_kind(kind)
    , m_errorCode(std::move(code))
    , m_statusCode(statusCode)
{
}

BackendError BackendError::server(QString message, std::optional<QString> code, std::optional<int> statusCode)
{
    return BackendError(Kind::Server, std::move(message), std::move(code), statusCode);
}

BackendError BackendError::invalidResponse()
{
    return BackendError(Kind::InvalidResponse, QStringLiteral("Invalid server response"), std::nullopt, std::nullopt);
}

BackendError BackendError::unauthorized()
{
    return BackendError(Kind::Unauthorized, QStringLiteral("Unauthorized"), std::nullopt, std::nullopt);
}

bool isUnauthorizedBackendError(const AppError& error)
{
    // Any other AppError subclass, such as DecodingError, is not a backend refusal and gives
    // false.
    const auto* backend = dynamic_cast<const BackendError*>(&error);
    if (!backend)
        return false;
    if (backend->kind() == BackendError::Kind::Unauthorized)
        return true;
    return backend->kind() == BackendError::Kind::Server
        && (backend->statusCode() == 401 || backend->statusCode() == 403);
}

bool isUnauthorizedBackendError(std::exception_ptr error)
{
    if (!error)
        return false;
    try {
        // Rethrowing is the only way to learn the stored exception's type; anything not derived
        // from AppError, std::exception included, gives false.
        std::rethrow_exception(error);
    } catch (const AppError& appError) {
        return isUnauthorizedBackendError(appError);
    } catch (...) {
        return false;
    }
}

} // namespace kestrova
