/*
 * Serves the two auth endpoints a client needs against the dev server, in the hosted service's
 * shape: POST /auth/v1/token turns a PKCE code or a refresh token into a session through c.auth,
 * and GET /auth/v1/user returns the user behind a bearer access token. Both run checkApiKey first.
 * Replies are built by userJson and tokensJson, and failures go out through sendAuthError.
 */
#include "DevServer.h"
#include "HttpSupport.h"
#include "TextUtil.h"

namespace kestrova::devstack {

namespace {

Json userJson(const AuthUser& user)
{
    // All three timestamps take the creation time, so a user shows as confirmed from the moment it
    // exists.
    const std::string created = isoTimestamp(user.createdAtMicros);
    return {{"id", user.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", user.email},
            {"email_confirmed_at", created},
            {"created_at", created},
            {"updated_at", created},
            {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
            {"user_metadata", Json::object()}};
}

Json tokensJson(const AuthTokens& tokens)
{
    return {{"access_token", tokens.accessToken},
            {"token_type", "bearer"},
            {"expires_in", tokens.expiresIn},
            {"expires_at", tokens.expiresAt},
            {"refresh_token", tokens.refreshToken},
            {"user", userJson(tokens.user)}};
}

// The gateway in front of the hosted service refuses requests without the public key.
bool checkApiKey(const ServerContext& c, const httplib::Request& req, httplib::Response& res)
{
    const std::string key = req.get_header_value("apikey");
    if (key.empty()) {
        sendJson(res, 401, {{"message", "No API key found in request"}, {"error", "No API key found in request"}});
        return false;
    }
    // With no key configured, any non-empty apikey passes; with one configured, it must match
    // exactly.
    if (!c.options.anonKey.empty() && key != c.options.anonKey) {
        sendJson(res, 401, {{"message", "Invalid API key"}, {"error", "Invalid API key"}});
        return false;
    }
    return true;
}

// A missing or non-string field reads as an empty string, which the service then refuses with
// invalid_request.
std::string stringField(const Json& body, const char* key)
{
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void installAuthRoutes(httplib::Server& server, ServerContext& c)
{
    addPost(server, c, "/auth/v1/token", [&c](const httplib::Request& req, httplib::Response& res) {
        if (!checkApiKey(c, req, res))
            return;
        const auto body = parseJsonBody(req.body);
        if (!body || !body->is_object()) {
            sendAuthError(res, {400, "invalid_request", "Could not read the request body as JSON"});
            return;
        }
        // The grant type comes from the query string, not from the JSON body.
        const std::string grant = req.get_param_value("grant_type");
        AuthResult<AuthTokens> result;
        if (grant == "pkce")
            result = c.auth->exchangeCode(stringField(*body, "auth_code"), stringField(*body, "code_verifier"));
        else if (grant == "refresh_token")
            result = c.auth->refresh(stringField(*body, "refresh_token"));
        else
            result.failure = {400, "unsupported_grant_type", "unsupported grant type: " + grant};
        if (!result) {
            sendAuthError(res, result.failure);
            return;
        }
        sendJson(res, 200, tokensJson(*result.value));
    });

    server.Get("/auth/v1/user", [&c](const httplib::Request& req, httplib::Response& res) {
        if (!checkApiKey(c, req, res))
            return;
        const std::string token = bearerToken(req);
        std::optional<AuthUser> user;
        // When c.faults->takeUnauthorized reports true for this token, the lookup is skipped and
        // the request gets the same 401 as a bad token; /admin/unauthorized-once is the route that
        // hands a token to c.faults.
        if (!c.faults->takeUnauthorized(token))
            user = c.auth->userForAccessToken(token);
        if (!user) {
            sendAuthError(res, {401, "invalid_token", "invalid JWT: token is invalid or has expired"});
            return;
        }
        sendJson(res, 200, userJson(*user));
    });
}

} // namespace kestrova::devstack
