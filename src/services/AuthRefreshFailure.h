#pragma once

#include "foundation/AppError.h"

#include <optional>

namespace kestrova {

// A refresh the auth service turned down. Terminal means the user must sign in
// again; transient means the session stays and a later attempt may work.
class AuthRefreshFailure : public AppError {
public:
    enum class Kind { Transient, Terminal };

    static AuthRefreshFailure transient(QString message, std::optional<int> statusCode,
                                        std::optional<QString> errorCode, std::optional<QString> responseBody);
    static AuthRefreshFailure terminal(QString message, std::optional<int> statusCode,
                                       std::optional<QString> errorCode, std::optional<QString> responseBody);

    Kind kind() const { return m_kind; }
    bool isTerminal() const { return m_kind == Kind::Terminal; }
    const std::optional<int>& statusCode() const { return m_statusCode; }
    const std::optional<QString>& errorCode() const { return m_errorCode; }
    const std::optional<QString>& responseBody() const { return m_responseBody; }

private:
    AuthRefreshFailure(Kind kind, QString message, std::optional<int> statusCode, std::optional<QString> errorCode,
                       std::optional<QString> responseBody);

    Kind m_kind;
    std::optional<int> m_statusCode;
    std::optional<QString> m_errorCode;
    std::optional<QString> m_responseBody;
};

} // namespace kestrova
