#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::devstack {

std::string trim(std::string_view text);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string htmlEscape(std::string_view text);
// Percent-encodes everything outside the RFC 3986 unreserved set.
std::string urlEncode(std::string_view text);

// Microseconds since the Unix epoch, the one time unit the store keeps.
std::int64_t nowMicros();
// ISO 8601 internet date-time, UTC, six fraction digits ("2026-01-02T03:04:05.123456Z").
std::string isoTimestamp(std::int64_t micros);
// The database form "2026-01-02 03:04:05.123456+00:00" a hosted backend answers with.
std::string databaseTimestamp(std::int64_t micros);

// Canonical upper-case UUID text, or empty when `text` is not a UUID.
std::string canonicalUuid(std::string_view text);

} // namespace kestrova::devstack
