#pragma once

#include <QString>
#include <exception>

namespace kestrova {

// The text a user or the log sees for a caught error of any kind; `fallback`
// for nothing or for something that is not a standard exception.
QString describeError(std::exception_ptr error, const QString& fallback = QStringLiteral("unknown error"));

} // namespace kestrova
