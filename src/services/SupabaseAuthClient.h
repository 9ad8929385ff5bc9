#pragma once

#include "foundation/AppConfiguration.h"
#include "foundation/Clock.h"
#include "services/SupabaseAuthServing.h"

#include <QJsonObject>
#include <chrono>
#include <memory>

class QNetworkAccessManager;

namespace kestrova {

struct HttpResponse;

// The client of the hosted authentication service at configuration.supabaseURL:
// the PKCE code exchange, token refresh and the current user. Holds no mutable
// state. The manager is the application's shared one and must outlive the client.
class SupabaseAuthClient : public SupabaseAuthServing {
public:
    SupabaseAuthClient(AppConfiguration configuration, QNetworkAccessManager* session,
                       std::shared_ptr<Clock> clock = Clock::system());

    QCoro::Task<SessionTokens> exchangeCodeForSession(QString authCode, QString codeVerifier,
                                                      TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<SessionTokens> refreshSession(SessionTokens tokens, TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<SupabaseUser> fetchUser(QString accessToken, TaskHandle cancellation = TaskHandle()) override;

    const AppConfiguration& configuration() const { return m_configuration; }
    // Idle time-out of every request; 60 s unless a test shortens it.
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }

    // Throws AuthRefreshFailure unless the answer is a 2xx: terminal for 400,
    // 401 and 403, transient for every other status and for a non-HTTP answer.
    static void validateRefreshSuccessStatus(const HttpResponse& response);
    // "expires_in" as used for the expiry: a negative lifetime is already over,
    // and none is taken to outlast a year (a server's far-future value would give
    // an expiry that cannot be stored and read back).
    static constexpr qint64 maximumTokenLifetimeSeconds = 366LL * 24 * 3600;
    static qint64 boundedTokenLifetime(qint64 expiresIn);
    // The tokens of a token response body received at `now`; throws DecodingError.
    static SessionTokens decodeTokenResponse(const QByteArray& body, const std::optional<QString>& fallbackEmail,
                                             const QDateTime& now);
    // Line feeds to blanks, ends trimmed; not cut. Nothing for empty or non-UTF-8 data.
    static std::optional<QString> sanitizedResponseBody(const QByteArray& data);

private:
    QCoro::Task<HttpResponse> postToken(QString grantType, QJsonObject body, TaskHandle cancellation);
    SessionTokens makeTokens(const QByteArray& body, const std::optional<QString>& fallbackEmail) const;

    AppConfiguration m_configuration;
    QNetworkAccessManager* m_session;
    std::shared_ptr<Clock> m_clock;
    std::chrono::milliseconds m_requestTimeout;
};

} // namespace kestrova
