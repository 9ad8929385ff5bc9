#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <chrono>
#include <optional>

namespace kestrova {

// ISO 8601 internet date-time in UTC without fractions: "2026-01-31T09:05:00Z".
QString formatISO8601(const QDateTime& date);
// The same for a system-clock instant, without touching Qt's date and locale
// machinery (the log writer thread uses it).
QString formatISO8601(std::chrono::system_clock::time_point instant);
// Parses exactly the form formatISO8601 writes (whole seconds, "Z");
// anything else, fractions included, gives nothing.
std::optional<QDateTime> parseISO8601(const QString& text);

// Canonical UUID text: upper-case, hyphenated, no braces.
QString uuidString(const QUuid& uuid);

} // namespace kestrova
