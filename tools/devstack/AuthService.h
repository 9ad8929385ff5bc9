#pragma once

#include "SqliteDb.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrova::devstack {

struct AuthUser {
    std::string id; // lower-case UUID, as the hosted service writes it
    std::string email;
    std::int64_t createdAtMicros = 0;
};

struct AuthTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0; // seconds
    std::int64_t expiresAt = 0; // Unix seconds
    AuthUser user;
};

// A refused request, in the hosted service's shape: status, "error", "error_description".
struct AuthFailure {
    int status = 400;
    std::string error;
    std::string description;
};

template <typename T>
struct AuthResult {
    std::optional<T> value;
    AuthFailure failure;
    explicit operator bool() const { return value.has_value(); }
};

// Users, one-time sign-in codes and sessions. Codes and tokens are kept only as
// SHA-256 digests, so the database file alone does not let anyone sign in.
class AuthService {
public:
    AuthService(SqliteDb& db, std::function<std::int64_t()> clock, int accessTokenTtlSeconds,
                int codeTtlSeconds);

    // Signing in on the development web page: no mail, the address is the identity.
    std::optional<AuthUser> findOrCreateUser(const std::string& email);
    std::optional<AuthUser> userById(const std::string& id);

    // Stores a one-time code bound to the page's S256 challenge; returns the code.
    std::string issueCode(const std::string& userId, const std::string& codeChallenge);

    // A code works once, before it expires, and only with the verifier whose
    // SHA-256 is the stored challenge. Any attempt uses the code up.
    AuthResult<AuthTokens> exchangeCode(const std::string& code, const std::string& verifier);

    // Rotation: each refresh token works once.
    AuthResult<AuthTokens> refresh(const std::string& refreshToken);

    // The user of an unexpired access token.
    std::optional<AuthUser> userForAccessToken(const std::string& accessToken);

    void setAccessTokenTtl(int seconds) { m_accessTtl = seconds; }

private:
    AuthTokens createSession(const AuthUser& user);

    SqliteDb& m_db;
    std::function<std::int64_t()> m_clock;
    int m_accessTtl;
    int m_codeTtl;
};

} // namespace kestrova::devstack
