#include "model/AppModel.h"

#include "foundation/AppLogger.h"
#include "foundation/DateFormatting.h"

#include <cmath>

namespace kestrova {

QString AppModel::sessionMetadataDescription(const std::optional<SessionTokens>& tokens) const
{
    if (!tokens)
        return QStringLiteral("session=nil");
    const QDateTime now = m_deps.clock->now();
    const qint64 seconds = std::llround(now.msecsTo(tokens->expiresAt) / 1000.0);
    const bool expired = now >= tokens->expiresAt;
    return QStringLiteral("expires_at=%1 seconds_until_expiry=%2 expired=%3")
        .arg(formatISO8601(tokens->expiresAt))
        .arg(seconds)
        .arg(expired ? QStringLiteral("true") : QStringLiteral("false"));
}

void AppModel::restoreSession()
{
    std::optional<SessionTokens> tokens;
    if (m_deps.authSessionStore)
        tokens = m_deps.authSessionStore->load();
    if (!tokens) {
        clearSessionTokens();
        setAuthState(AuthState::signedOut);
        setSignedInEmail(QString());
        AppLogger::info(AppLogger::Category::Auth, QStringLiteral("No stored session found. App starts signed out."));
        return;
    }
    installSessionTokens(*tokens, AuthState::signedIn);
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Restored session for %1.").arg(tokens->userEmail.value_or(QStringLiteral("unknown-email"))));
}

void AppModel::installSessionTokens(const SessionTokens& tokens, std::optional<AuthState> authState)
{
    m_sessionTokens = tokens;
    if (tokens.userEmail)
        setSignedInEmail(*tokens.userEmail);
    ++m_sessionGeneration;
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Installed session tokens. generation=%1 %2")
            .arg(m_sessionGeneration)
            .arg(sessionMetadataDescription(m_sessionTokens)));
    if (authState)
        setAuthState(*authState);
}

void AppModel::clearSessionTokens()
{
    const std::optional<SessionTokens> previous = std::move(m_sessionTokens);
    m_sessionTokens.reset();
    ++m_sessionGeneration;
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Cleared session tokens. generation=%1 previous=%2")
            .arg(m_sessionGeneration)
            .arg(sessionMetadataDescription(previous)));
}

} // namespace kestrova
