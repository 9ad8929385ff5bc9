#pragma once

#include "foundation/AppError.h"

#include <exception>
#include <optional>

namespace kestrova {

// The error of every backend operation (and of the plain auth-service checks).
class BackendError : public AppError {
public:
    enum class Kind { Server, InvalidResponse, Unauthorized };

    static BackendError server(QString message, std::optional<QString> code, std::optional<int> statusCode);
    static BackendError invalidResponse();
    static BackendError unauthorized();

    Kind kind() const { return m_kind; }
    // Only for Server.
    const std::optional<QString>& errorCode() const { return m_errorCode; }
    const std::optional<int>& statusCode() const { return m_statusCode; }

private:
    BackendError(Kind kind, QString message, std::optional<QString> code, std::optional<int> statusCode);

    Kind m_kind;
    std::optional<QString> m_errorCode;
    std::optional<int> m_statusCode;
};

// The unauthorized rule: BackendError::unauthorized, or a server error whose
// status is 401 or 403.
bool isUnauthorizedBackendError(const AppError& error);
bool isUnauthorizedBackendError(std::exception_ptr error);

} // namespace kestrova
