/*
 * Talks to the hosted auth service over HTTP. postToken sends the anon key both as apikey and as
 * the bearer; code exchange and refresh use it with different grant types, while fetchUser sends
 * the user's own access token. Success bodies go through decodeTokenResponse, which turns
 * expires_in into an absolute UTC expiry using the injected clock. Code exchange and fetchUser
 * validate with BackendHTTP::validate, whereas refresh uses validateRefreshSuccessStatus to split
 * failures into terminal and transient. Only the configuration, manager pointer, clock and timeout
 * are held.
 */
#include "services/SupabaseAuthClient.h"

#include "services/AuthRefreshFailure.h"
#include "services/BackendHTTP.h"
#include "services/HttpTransfer.h"
#include "services/JsonFields.h"

#include <QUrlQuery>
#include <algorithm>

namespace kestrova {

namespace {

// Each field is optional because different error paths of the service fill different keys.
struct SupabaseAuthErrorResponse {
    std::optional<QString> error;
    std::optional<QString> errorDescription;
    std::optional<QString> errorCode;
    std::optional<QString> msg;
    std::optional<qint64> code;

    // A body that does not have this shape counts as empty.
    static SupabaseAuthErrorResponse fromBody(const QByteArray& body)
    {
        // A non-JSON body, or any one field of the wrong type (say "code": "x"), yields an
        // all-empty result rather than a partial one.
        try {
            const JsonFields fields = JsonFields::parse(body);
            return SupabaseAuthErrorResponse{fields.optionalString(QStringLiteral("error")),
                                             fields.optionalString(QStringLiteral("error_description")),
                                             fields.optionalString(QStringLiteral("error_code")),
                                             fields.optionalString(QStringLiteral("msg")),
                                             fields.optionalInteger(QStringLiteral("code"))};
        } catch (const AppError&) {
            return {};
        }
    }
};

// A missing or invalid "id" throws and fails the whole decode; an absent or null email is allowed.
SupabaseUser userFromJson(const JsonFields& fields)
{
    return SupabaseUser{fields.requireUUID(QStringLiteral("id")), fields.optionalString(QStringLiteral("email"))};
}

} // namespace

SupabaseAuthClient::SupabaseAuthClient(AppConfiguration configuration, QNetworkAccessManager* session,
                                       std::shared_ptr<Clock> clock)
    : m_configuration(std::move(configuration))
    , m_session(session)
    , m_clock(std::move(clock))
    , m_requestTimeout(BackendHTTP::requestTimeout)
{
}

QCoro::Task<HttpResponse> SupabaseAuthClient::postToken(QString grantType, QJsonObject body, TaskHandle cancellation)
{
    // The grant type travels in the query, e.g. .../auth/v1/token?grant_type=pkce.
    QUrl url = appendingPath(m_configuration.supabaseURL, QStringLiteral("auth/v1/token"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grant_type"), grantType);
    url.setQuery(query);

    HttpTransfer transfer;
    transfer.request = QNetworkRequest(url);
    // checkedHeaderValue throws for a value that cannot be a header, before anything is sent.
    transfer.request.setRawHeader("apikey", checkedHeaderValue("apikey", m_configuration.supabaseAnonKey));
    transfer.request.setRawHeader("content-type", "application/json");
    // The public key, not a user token.
    transfer.request.setRawHeader(
        "authorization", checkedHeaderValue("authorization", QStringLiteral("Bearer ") + m_configuration.supabaseAnonKey));
    transfer.method = "POST";
    transfer.body = BackendHTTP::encode(body);
    transfer.timeout = m_requestTimeout;
    transfer.cancellation = cancellation;
    // Returned unvalidated: each caller applies its own status handling.
    co_return co_await sendHttpRequest(m_session, std::move(transfer));
}

qint64 SupabaseAuthClient::boundedTokenLifetime(qint64 expiresIn)
{
    // For example, -5 gives 0 (already expired), 10000000000 gives 31622400 (366 days), and 3600
    // stays 3600.
    return std::clamp<qint64>(expiresIn, 0, maximumTokenLifetimeSeconds);
}

SessionTokens SupabaseAuthClient::makeTokens(const QByteArray& body, const std::optional<QString>& fallbackEmail) const
{
    return decodeTokenResponse(body, fallbackEmail, m_clock->now());
}

SessionTokens SupabaseAuthClient::decodeTokenResponse(const QByteArray& body,
                                                      const std::optional<QString>& fallbackEmail, const QDateTime& now)
{
    const JsonFields fields = JsonFields::parse(body);
    SessionTokens tokens;
    // Every required field is read before the expiry is set, so a missing one throws and no partly
    // filled tokens escape.
    tokens.accessToken = fields.requireString(QStringLiteral("access_token"));
    tokens.refreshToken = fields.requireString(QStringLiteral("refresh_token"));
    const qint64 expiresIn = fields.requireInteger(QStringLiteral("expires_in"));
    const SupabaseUser user = userFromJson(fields.requireObject(QStringLiteral("user")));
    // With now at 12:00 UTC and expires_in 3600, the expiry is 13:00 UTC, whatever the local zone.
    tokens.expiresAt = now.toUTC().addSecs(boundedTokenLifetime(expiresIn));
    // The response's email wins. Otherwise the fallback is used: nothing for a code exchange, the
    // old tokens' email for a refresh.
    tokens.userEmail = user.email ? user.email : fallbackEmail;
    return tokens;
}

QCoro::Task<SessionTokens> SupabaseAuthClient::exchangeCodeForSession(QString authCode, QString codeVerifier,
                                                                      TaskHandle cancellation)
{
    const QJsonObject body{{QStringLiteral("auth_code"), authCode}, {QStringLiteral("code_verifier"), codeVerifier}};
    const HttpResponse response = co_await postToken(QStringLiteral("pkce"), body, cancellation);
    // Checked before decoding, so an error status throws a backend error instead of a decoding
    // failure on the error body.
    BackendHTTP::validate(response.url, "POST", response, false);
    co_return makeTokens(response.body, std::nullopt);
}

QCoro::Task<SessionTokens> SupabaseAuthClient::refreshSession(SessionTokens tokens, TaskHandle cancellation)
{
    const QJsonObject body{{QStringLiteral("refresh_token"), tokens.refreshToken}};
    const HttpResponse response = co_await postToken(QStringLiteral("refresh_token"), body, cancellation);
    // Refresh uses its own classification so callers can tell a rejected refresh token from a
    // passing fault.
    validateRefreshSuccessStatus(response);
    co_return makeTokens(response.body, tokens.userEmail);
}

QCoro::Task<SupabaseUser> SupabaseAuthClient::fetchUser(QString accessToken, TaskHandle cancellation)
{
    HttpTransfer transfer;
    transfer.request = QNetworkRequest(appendingPath(m_configuration.supabaseURL, QStringLiteral("auth/v1/user")));
    transfer.request.setRawHeader("apikey", checkedHeaderValue("apikey", m_configuration.supabaseAnonKey));
    transfer.request.setRawHeader("authorization",
                                  checkedHeaderValue("authorization", QStringLiteral("Bearer ") + accessToken));
    transfer.timeout = m_requestTimeout;
    transfer.cancellation = cancellation;
    const HttpResponse response = co_await sendHttpRequest(m_session, std::move(transfer));
    BackendHTTP::validate(response.url, "GET", response, false);
    co_return userFromJson(JsonFields::parse(response.body));
}

void SupabaseAuthClient::validateRefreshSuccessStatus(const HttpResponse& response)
{
    // No status code means no HTTP answer worth judging, so the failure is transient and has no
    // status.
    if (!response.statusCode)
        throw AuthRefreshFailure::transient(QStringLiteral("Invalid auth server response"), std::nullopt, std::nullopt,
                                            std::nullopt);
    const int status = *response.statusCode;
    if (status >= 200 && status <= 299)
        return;

    const SupabaseAuthErrorResponse body = SupabaseAuthErrorResponse::fromBody(response.body);
    // "error_code" is preferred, with "error" as the fallback.
    const std::optional<QString> errorCode = body.errorCode ? body.errorCode : body.error;
    // The message comes from msg, then error_description, then error. A 500 with an empty body
    // gives "Session refresh failed with status 500".
    QString message;
    if (body.msg)
        message = *body.msg;
    else if (body.errorDescription)
        message = *body.errorDescription;
    else if (body.error)
        message = *body.error;
    else
        message = QStringLiteral("Session refresh failed with status ") + QString::number(status);
    const std::optional<QString> text = sanitizedResponseBody(response.body);

    // Only these three statuses end the session; any other status, 429 and 5xx included, is
    // transient and may be retried.
    if (status == 400 || status == 401 || status == 403)
        throw AuthRefreshFailure::terminal(message, status, errorCode, text);
    throw AuthRefreshFailure::transient(message, status, errorCode, text);
}

std::optional<QString> SupabaseAuthClient::sanitizedResponseBody(const QByteArray& data)
{
    return BackendHTTP::responseBodyText(data);
}

} // namespace kestrova
