#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::devstack {

// Bytes from the system's cryptographic random source; throws when it fails,
// so no token or code is ever made from predictable values.
std::vector<std::uint8_t> randomBytes(std::size_t count);

// Base64 with "+" -> "-", "/" -> "_" and no "=" padding (RFC 4648 section 5).
std::string base64Url(const std::vector<std::uint8_t>& bytes);

// A random base64url text of `byteCount` random bytes.
std::string randomToken(std::size_t byteCount = 32);

std::vector<std::uint8_t> sha256(const std::string& text);
std::string sha256Hex(const std::string& text);

// The S256 PKCE challenge of a verifier.
std::string pkceChallenge(const std::string& verifier);

// Random version 4 UUID; upper case, like the identifiers the app sends in paths.
std::string newUuid();

} // namespace kestrova::devstack
