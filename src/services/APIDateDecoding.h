#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrova {

// The date forms the backend and the auth service send, tried in order:
// ISO 8601 with a fraction, ISO 8601 without, and the database forms
// "yyyy-MM-dd HH:mm:ss.SSSSSSXXXXX" and "yyyy-MM-dd HH:mm:ssXXXXX".
// Fractions are kept to the millisecond. Results are in UTC.
namespace APIDateDecoding {

std::optional<QDateTime> parse(const QString& text);
// As parse(), but throws DecodingError "Unsupported date format: " + text.
QDateTime decode(const QString& text);

} // namespace APIDateDecoding

} // namespace kestrova
