/*
 * Keeps users, one-time PKCE codes and sessions in SQLite and runs the sign-in flow over them.
 * issueCode stores a code for a user; exchangeCode trades that code, with the matching verifier,
 * for a session; refresh trades a refresh token for a new session; and userForAccessToken maps an
 * access token back to its user. Only SHA-256 digests of codes and tokens are stored, so the plain
 * values exist only in what these methods return. All times come from m_clock in microseconds, and
 * lifetimes given in seconds are scaled by kMicros.
 */
#include "AuthService.h"

#include "Crypto.h"
#include "TextUtil.h"

namespace kestrova::devstack {

namespace {
constexpr std::int64_t kMicros = 1000000;
// Thirty days: 30 × 24 × 3600 × 1,000,000 = 2,592,000,000,000 microseconds.
constexpr std::int64_t kRefreshLifetimeMicros = 30LL * 24 * 3600 * kMicros;

AuthFailure invalidGrant(const std::string& description)
{
    return {400, "invalid_grant", description};
}
} // namespace

AuthService::AuthService(SqliteDb& db, std::function<std::int64_t()> clock, int accessTokenTtlSeconds,
                         int codeTtlSeconds)
    : m_db(db), m_clock(std::move(clock)), m_accessTtl(accessTokenTtlSeconds), m_codeTtl(codeTtlSeconds)
{
    // Codes and tokens are looked up by their digest, so each digest column is a primary key or
    // unique; the used flags start at 0.
    m_db.exec(R"(
        CREATE TABLE IF NOT EXISTS users (
            id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS auth_codes (
            code_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id),
            challenge TEXT NOT NULL, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE IF NOT EXISTS sessions (
            access_hash TEXT PRIMARY KEY, refresh_hash TEXT NOT NULL UNIQUE,
            user_id TEXT NOT NULL REFERENCES users(id), access_expires_at INTEGER NOT NULL,
            refresh_expires_at INTEGER NOT NULL, refresh_used INTEGER NOT NULL DEFAULT 0,
            created_at INTEGER NOT NULL);
    )");
}

std::optional<AuthUser> AuthService::findOrCreateUser(const std::string& rawEmail)
{
    const std::string email = toLower(trim(rawEmail));
    const auto at = email.find('@');
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size()
        || email.find_first_of(" \t\r\n<>\"'") != std::string::npos)
        return std::nullopt;
    // An existing row is returned as it is; only an unknown address gets a new id and the clock's
    // current time. The email column is UNIQUE, so a second row for one address cannot be stored.
    return m_db.transaction([&]() -> std::optional<AuthUser> {
        auto rows = m_db.query("SELECT id, email, created_at FROM users WHERE email = ?", {email});
        if (!rows.empty())
            return AuthUser{*SqliteDb::text(rows[0][0]), *SqliteDb::text(rows[0][1]),
                            SqliteDb::integer(rows[0][2])};
        AuthUser user{toLower(newUuid()), email, m_clock()};
        m_db.execute("INSERT INTO users (id, email, created_at) VALUES (?, ?, ?)",
                     {user.id, user.email, user.createdAtMicros});
        return user;
    });
}

std::optional<AuthUser> AuthService::userById(const std::string& id)
{
    auto rows = m_db.query("SELECT id, email, created_at FROM users WHERE id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return AuthUser{*SqliteDb::text(rows[0][0]), *SqliteDb::text(rows[0][1]), SqliteDb::integer(rows[0][2])};
}

std::string AuthService::issueCode(const std::string& userId, const std::string& codeChallenge)
{
    const std::string code = newUuid();
    m_db.execute("INSERT INTO auth_codes (code_hash, user_id, challenge, expires_at) VALUES (?, ?, ?, ?)",
                 {sha256Hex(code), userId, codeChallenge, m_clock() + m_codeTtl * kMicros});
    return toLower(code);
}

AuthResult<AuthTokens> AuthService::exchangeCode(const std::string& code, const std::string& verifier)
{
    // An empty code or verifier fails with invalid_request before the database is read.
    if (code.empty() || verifier.empty())
        return {std::nullopt, {400, "invalid_request", "auth_code and code_verifier are required"}};
    // Codes are handed out lower case; the digest is of the upper-case form so either spelling works.
    const std::string hash = sha256Hex(toUpper(code));
    return m_db.transaction([&]() -> AuthResult<AuthTokens> {
        auto rows = m_db.query("SELECT user_id, challenge, expires_at, used FROM auth_codes WHERE code_hash = ?",
                               {hash});
        if (rows.empty())
            return {std::nullopt, invalidGrant("invalid flow state, no valid flow state found")};
        if (SqliteDb::integer(rows[0][3]) != 0)
            return {std::nullopt, invalidGrant("invalid flow state, auth code has already been used")};
        // Marking the code used comes before the expiry and verifier checks, so those failures are
        // returned after the update has run.
        m_db.execute("UPDATE auth_codes SET used = 1 WHERE code_hash = ?", {hash});
        if (SqliteDb::integer(rows[0][2]) < m_clock())
            return {std::nullopt, invalidGrant("invalid flow state, flow state has expired")};
        if (pkceChallenge(verifier) != *SqliteDb::text(rows[0][1]))
            return {std::nullopt, invalidGrant("code challenge does not match previously saved code verifier")};
        auto user = userById(*SqliteDb::text(rows[0][0]));
        if (!user)
            return {std::nullopt, invalidGrant("user not found")};
        return {createSession(*user), {}};
    });
}

AuthResult<AuthTokens> AuthService::refresh(const std::string& refreshToken)
{
    if (refreshToken.empty())
        return {std::nullopt, {400, "invalid_request", "refresh_token is required"}};
    const std::string hash = sha256Hex(refreshToken);
    return m_db.transaction([&]() -> AuthResult<AuthTokens> {
        auto rows = m_db.query("SELECT user_id, refresh_used, refresh_expires_at FROM sessions WHERE refresh_hash = ?",
                               {hash});
        if (rows.empty())
            return {std::nullopt, invalidGrant("Invalid Refresh Token: Refresh Token Not Found")};
        if (SqliteDb::integer(rows[0][1]) != 0)
            return {std::nullopt, invalidGrant("Invalid Refresh Token: Already Used")};
        // A refresh token is still accepted at exactly its expiry time (strict <), while
        // userForAccessToken treats an access token as expired at that moment (<=).
        if (SqliteDb::integer(rows[0][2]) < m_clock())
            return {std::nullopt, invalidGrant("Invalid Refresh Token: Session Expired")};
        // Each refresh token works once: its row is flagged, and createSession writes a new row
        // with fresh tokens. The old row's access token stays stored and is accepted by
        // userForAccessToken until its own expiry.
        m_db.execute("UPDATE sessions SET refresh_used = 1 WHERE refresh_hash = ?", {hash});
        auto user = userById(*SqliteDb::text(rows[0][0]));
        if (!user)
            return {std::nullopt, invalidGrant("user not found")};
        return {createSession(*user), {}};
    });
}

std::optional<AuthUser> AuthService::userForAccessToken(const std::string& accessToken)
{
    if (accessToken.empty())
        return std::nullopt;
    auto rows = m_db.query("SELECT user_id, access_expires_at FROM sessions WHERE access_hash = ?",
                           {sha256Hex(accessToken)});
    if (rows.empty() || SqliteDb::integer(rows[0][1]) <= m_clock())
        return std::nullopt;
    return userById(*SqliteDb::text(rows[0][0]));
}

AuthTokens AuthService::createSession(const AuthUser& user)
{
    const std::int64_t now = m_clock();
    AuthTokens tokens;
    tokens.accessToken = randomToken(32);
    tokens.refreshToken = randomToken(24);
    tokens.expiresIn = m_accessTtl;
    // expiresAt is in whole seconds, while the stored expiry is in microseconds: with now =
    // 5,500,000 and a 3600-second lifetime, the client gets expiresAt 3605 and the row gets
    // 3,605,500,000.
    tokens.expiresAt = now / kMicros + m_accessTtl;
    tokens.user = user;
    m_db.execute("INSERT INTO sessions (access_hash, refresh_hash, user_id, access_expires_at, "
                 "refresh_expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                 {sha256Hex(tokens.accessToken), sha256Hex(tokens.refreshToken), user.id,
                  now + std::int64_t(m_accessTtl) * kMicros, now + kRefreshLifetimeMicros, now});
    return tokens;
}

} // namespace kestrova::devstack
