#pragma once

#include "foundation/SessionRecords.h"

#include <QUrl>

namespace kestrova {

namespace BrowserLoginFlow {

// <webBaseURL>/login?next=<callback>&app_pkce_state=<state>
// &app_pkce_code_challenge=<S256 challenge>&app_pkce_code_challenge_method=S256
// (any query of the base is replaced).
QUrl loginURL(const QUrl& webBaseURL, const QUrl& callbackURL, const PendingAuthSessionExchange& pendingSessionExchange);

} // namespace BrowserLoginFlow

} // namespace kestrova
