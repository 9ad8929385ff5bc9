/*
 * Passes the kind's integer value to AppError as its code.
 */
#include "services/DecodingError.h"

namespace kestrova {

DecodingError::DecodingError(Kind kind, QString message)
    : AppError(QStringLiteral("DecodingError"), static_cast<int>(kind), std::move(message))
    , m_kind(kind)
{
}

} // namespace kestrova
