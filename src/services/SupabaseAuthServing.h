#pragma once

#include "foundation/SessionRecords.h"
#include "foundation/TaskHandle.h"

#include <QCoro/QCoroTask>
#include <QUuid>

namespace kestrova {

// The signed-in user as the auth service reports it.
struct SupabaseUser {
    QUuid id;
    std::optional<QString> email;

    bool operator==(const SupabaseUser&) const = default;
};

// The hosted authentication service. Runs on the main thread. Failures:
// exchangeCodeForSession and fetchUser throw BackendError (401/403 give
// unauthorized); refreshSession throws AuthRefreshFailure (terminal for
// 400/401/403, transient otherwise); a success body of the wrong shape throws
// DecodingError; no HTTP answer throws URLError (to be treated as passing).
class SupabaseAuthServing {
public:
    virtual ~SupabaseAuthServing() = default;

    virtual QCoro::Task<SessionTokens> exchangeCodeForSession(QString authCode, QString codeVerifier,
                                                              TaskHandle cancellation = TaskHandle()) = 0;
    // Keeps the given tokens' e-mail when the response's user has none.
    virtual QCoro::Task<SessionTokens> refreshSession(SessionTokens tokens, TaskHandle cancellation = TaskHandle()) = 0;
    virtual QCoro::Task<SupabaseUser> fetchUser(QString accessToken, TaskHandle cancellation = TaskHandle()) = 0;
};

} // namespace kestrova
