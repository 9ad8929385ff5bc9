/*
 * Builds the what() text once from domain, code and message, as "domain code: message".
 */
#include "foundation/AppError.h"

namespace kestrova {

AppError::AppError(QString domain, int code, QString message)
    : m_domain(std::move(domain))
    , m_code(code)
    , m_message(std::move(message))
    , m_what(QStringLiteral("%1 %2: %3").arg(m_domain).arg(m_code).arg(m_message).toUtf8())
{
}

} // namespace kestrova
