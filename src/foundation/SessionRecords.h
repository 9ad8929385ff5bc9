#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace kestrova {

// The signed-in user's tokens, kept in the secret store as a JSON document.
struct SessionTokens {
    QString accessToken;
    QString refreshToken;
    QDateTime expiresAt;
    std::optional<QString> userEmail; // key left out when absent

    // {"accessToken","refreshToken","expiresAt" (ISO 8601, whole seconds, UTC),"userEmail"?}
    QByteArray toJson() const;
    static std::optional<SessionTokens> fromJson(const QByteArray& json);

    bool operator==(const SessionTokens&) const = default;
};

// The PKCE transaction of a browser sign-in under way.
struct PendingAuthSessionExchange {
    QString state;
    QString codeVerifier;
    QDateTime createdAt;

    // {"state","codeVerifier","createdAt" (ISO 8601)}
    QByteArray toJson() const;
    static std::optional<PendingAuthSessionExchange> fromJson(const QByteArray& json);

    bool operator==(const PendingAuthSessionExchange&) const = default;
};

} // namespace kestrova
