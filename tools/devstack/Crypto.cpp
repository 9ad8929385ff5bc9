/*
 * Provides the random values, encodings and digests that tokens, codes, PKCE checks and record ids
 * are built from, using OpenSSL for randomness and SHA-256. randomToken and newUuid draw from
 * randomBytes, and pkceChallenge combines sha256 with base64Url.
 */
#include "Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace kestrova::devstack {

std::vector<std::uint8_t> randomBytes(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    // A count of zero returns an empty vector without calling OpenSSL.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("Secure random source unavailable");
    return bytes;
}

std::string base64Url(const std::vector<std::uint8_t>& bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Exact length of the unpadded output: 1 byte gives (4+2)/3 = 2 characters, 2 bytes give 3 and
    // 3 bytes give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two leftover bytes are encoded as 2 or 3 characters, with no '=' padding.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::string randomToken(std::size_t byteCount)
{
    return base64Url(randomBytes(byteCount));
}

std::vector<std::uint8_t> sha256(const std::string& text)
{
    // Sized for the largest digest OpenSSL can write, then cut to the reported length, 32 bytes
    // for SHA-256.
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    digest.resize(length);
    return digest;
}

std::string sha256Hex(const std::string& text)
{
    std::string out;
    // Room for two hex digits plus the terminating NUL.
    char buf[3];
    for (std::uint8_t b : sha256(text)) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

std::string pkceChallenge(const std::string& verifier)
{
    return base64Url(sha256(verifier));
}

std::string newUuid()
{
    auto b = randomBytes(16);
    // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires for
    // version 4.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        out += buf;
    }
    return out;
}

} // namespace kestrova::devstack
