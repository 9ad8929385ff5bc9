#pragma once

#include "foundation/AppError.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <functional>

namespace kestrova {

// No secure random bytes could be had; a sign-in must not start then.
class SecureRandomUnavailable : public AppError {
public:
    explicit SecureRandomUnavailable(int error);
};

// Proof key for code exchange (RFC 7636, method S256).
namespace PKCE {

// Fills the buffer from the system's cryptographic source; false when it cannot.
using RandomSource = std::function<bool(char* buffer, std::size_t length)>;
bool systemRandomBytes(char* buffer, std::size_t length);

// `length` random bytes as base64url without padding (43 characters for 32).
// Throws SecureRandomUnavailable rather than return predictable text.
QString randomBase64URL(int length, const RandomSource& source = systemRandomBytes);

// base64url(SHA-256(UTF-8 of the verifier)), no padding; always 43 characters.
QString codeChallenge(const QString& verifier);

QString base64URLEncoded(const QByteArray& bytes);

} // namespace PKCE

} // namespace kestrova
