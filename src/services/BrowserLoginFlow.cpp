#include "services/BrowserLoginFlow.h"

#include "services/HttpTransfer.h"
#include "services/PKCE.h"

#include <QUrlQuery>

namespace kestrova::BrowserLoginFlow {

QUrl loginURL(const QUrl& webBaseURL, const QUrl& callbackURL, const PendingAuthSessionExchange& pendingSessionExchange)
{
    QUrl url = appendingPath(webBaseURL, QStringLiteral("login"));
    QUrlQuery query;
    // QUrlQuery escapes "&", "=" and "#" in values, so a callback address with
    // its own query stays one item.
    query.addQueryItem(QStringLiteral("next"), callbackURL.toString(QUrl::FullyEncoded));
    query.addQueryItem(QStringLiteral("app_pkce_state"), pendingSessionExchange.state);
    query.addQueryItem(QStringLiteral("app_pkce_code_challenge"), PKCE::codeChallenge(pendingSessionExchange.codeVerifier));
    query.addQueryItem(QStringLiteral("app_pkce_code_challenge_method"), QStringLiteral("S256"));
    url.setQuery(query);
    return url;
}

} // namespace kestrova::BrowserLoginFlow
