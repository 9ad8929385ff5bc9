#pragma once

#include "foundation/AppLogger.h"
#include "model/AuthState.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <optional>

namespace kestrova {

// What a background flow (upload pipeline, account sync, summary instructions)
// needs from the account session: tokens, recovery after a 401, and the guard
// that keeps results of an older session from being applied. The account
// session implements it; tests hand in a fake.
class AuthorizedSessionProviding {
public:
    virtual ~AuthorizedSessionProviding() = default;

    virtual AuthState authState() const = 0;
    // Advanced on every install and every clear of the tokens.
    virtual quint64 sessionGeneration() const = 0;

    // False when the model believes it is signed in but holds no tokens (it then
    // escalates to re-authentication itself).
    virtual bool ensureSessionInvariant(AppLogger::Category category, const QString& context) = 0;
    // A currently valid access token, refreshed when needed; nothing when no
    // fresh token can be had right now. May throw.
    virtual QCoro::Task<std::optional<QString>> accessTokenForAuthorizedRequest() = 0;
    // True only when `error` is an unauthorized backend answer and a forced
    // refresh produced new tokens: the caller may then retry once.
    virtual QCoro::Task<bool> attemptSilentSessionRecovery(std::exception_ptr error, AppLogger::Category category,
        const QString& context)
        = 0;
    virtual bool shouldApplyAuthorizedResult(const QString& accessToken, quint64 requestGeneration,
        AppLogger::Category category, const QString& context)
        = 0;
    virtual void transitionToReauthRequired(AppLogger::Category category) = 0;
};

} // namespace kestrova
