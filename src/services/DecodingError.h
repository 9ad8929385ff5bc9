#pragma once

#include "foundation/AppError.h"

namespace kestrova {

// A response body that does not have the shape its record needs.
class DecodingError : public AppError {
public:
    enum class Kind { DataCorrupted, KeyNotFound, TypeMismatch };

    DecodingError(Kind kind, QString message);

    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

} // namespace kestrova
