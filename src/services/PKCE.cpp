/*
 * Produces random text for PKCE as unpadded base64url, and hashes a verifier into its S256
 * challenge. Any failure to get random bytes becomes SecureRandomUnavailable, which carries the
 * errno.
 */
#include "services/PKCE.h"

#include <QCryptographicHash>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace kestrova {

SecureRandomUnavailable::SecureRandomUnavailable(int error)
    : AppError(QStringLiteral("SecureRandom"), error,
               QStringLiteral("Secure random numbers are unavailable: ") + QString::fromLocal8Bit(std::strerror(error)))
{
}

namespace PKCE {

bool systemRandomBytes(char* buffer, std::size_t length)
{
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, so this loops. EINTR retries, and any other
    // error returns false with errno left for the caller.
    while (filled < length) {
        // Blocks only until the kernel's pool is first seeded, never after.
        const ssize_t n = getrandom(buffer + filled, length - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

QString randomBase64URL(int length, const RandomSource& source)
{
    QByteArray bytes(length, Qt::Uninitialized);
    // Cleared so that a source failing without setting errno reports EIO rather than a stale code.
    errno = 0;
    if (length < 0 || !source(bytes.data(), static_cast<std::size_t>(length))) {
        const int error = errno != 0 ? errno : EIO;
        // Leave nothing of a half-filled buffer behind.
        bytes.fill('\0');
        throw SecureRandomUnavailable(error);
    }
    return base64URLEncoded(bytes);
}

QString codeChallenge(const QString& verifier)
{
    return base64URLEncoded(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QString base64URLEncoded(const QByteArray& bytes)
{
    // Base64 of 32 bytes is 44 characters ending in one '='; dropping it gives 43.
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace PKCE

} // namespace kestrova
