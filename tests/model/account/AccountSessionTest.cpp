/*
 * Exercises AccountSession's token lifecycle against the fixture's fakes: restoring from the
 * store, refreshing near expiry, sharing one refresh among concurrent callers, ending the session
 * only on terminal refresh failures, and refusing results that belong to an earlier session. Each
 * test builds a session with makeSession or signedInSession, drives its coroutines to completion
 * with runTask, and checks authState, the fake store's tokens, the status lines and the log. The
 * session generation ties most cases together: installs and sign-outs raise it, and late results
 * are judged against the generation they started under. One test uses a real Secret Service
 * keychain and is skipped when no session bus is present.
 */
#include "common/Needs.h"
#include "AccountFakes.h"

#include "foundation/KeychainStore.h"

#include <QSignalSpy>

using namespace kestrova;
using namespace kestrova::test;

namespace {

using AccountSessionTest = AccountSessionFixture;

TEST_F(AccountSessionTest, RestoreInstallsStoredTokensOrStartsSignedOut)
{
    // A session over an empty store still counts restoreSession as one install, so the generation
    // reads 1 although no tokens were found.
    AccountSession& empty = makeSession();
    empty.restoreSession();
    EXPECT_EQ(empty.authState(), AuthState::signedOut);
    EXPECT_EQ(empty.sessionGeneration(), 1u);
    EXPECT_TRUE(logHas(QStringLiteral("No stored session found. App starts signed out.")));

    AccountSession& restored = signedInSession();
    EXPECT_EQ(restored.authState(), AuthState::signedIn);
    EXPECT_EQ(restored.signedInEmail(), QStringLiteral("ana@example.com"));
    EXPECT_EQ(restored.sessionGeneration(), 1u);
    EXPECT_TRUE(logHas(QStringLiteral("Restored session for ana@example.com.")));
}

TEST_F(AccountSessionTest, TokensAreRefreshedOnlyWithinTwoMinutesOfExpiryOrWhenForced)
{
    struct Case {
        const char* name;
        qint64 expiresIn;
        bool force;
        bool refreshes;
    };
    // The two-minute threshold is inclusive: with 121 s left the stored access-0 comes back
    // untouched, while 120 s left or a token expired 30 s ago triggers one refresh returning
    // access-1. A forced call refreshes even an hour before expiry.
    const Case cases[] = {
        {"121 s left", 121, false, false},
        {"120 s left", 120, false, true},
        {"expired", -30, false, true},
        {"forced", 3600, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake auth client is shared by all iterations, so its call count is reset before each
        // case.
        auth->refreshCalls = 0;
        AccountSession& s = signedInSession(c.expiresIn);
        const auto tokens = runTask(s.ensureValidSession(c.force));
        ASSERT_TRUE(tokens);
        EXPECT_EQ(auth->refreshCalls, c.refreshes ? 1 : 0);
        EXPECT_EQ(tokens->accessToken, c.refreshes ? QStringLiteral("access-1") : QStringLiteral("access-0"));
        // In the cases without a refresh this still holds, because the store keeps the original
        // tokens that were returned.
        EXPECT_EQ(store->tokens, tokens); // a refreshed session is kept before it is used
    }
}

TEST_F(AccountSessionTest, CallersDuringARefreshShareOneRequest)
{
    // With 30 s left, the first ordinary caller has to start a refresh.
    AccountSession& s = signedInSession(30);
    const quint64 before = s.sessionGeneration();
    QList<std::optional<SessionTokens>> results;
    // All three tasks exist before any is awaited, so b and c find a's refresh in flight and join
    // it, which the two "Awaiting in-flight" lines below confirm. Even c's force flag joins the
    // running request rather than starting a second one.
    auto three = [&]() -> QCoro::Task<> {
        auto a = s.ensureValidSession(false);
        auto b = s.ensureValidSession(false);
        auto c = s.ensureValidSession(true);
        results << co_await std::move(a) << co_await std::move(b) << co_await std::move(c);
    };
    runTask(three());
    EXPECT_EQ(auth->refreshCalls, 1);
    ASSERT_EQ(results.size(), 3);
    for (const auto& r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->accessToken, QStringLiteral("access-1"));
    }
    // One install for the refresher and one for each caller that joined.
    EXPECT_EQ(s.sessionGeneration(), before + 3);
    EXPECT_EQ(log.linesContaining(QStringLiteral("Awaiting in-flight session refresh.")).size(), 2);
}

TEST_F(AccountSessionTest, OnlyATerminalRefreshFailureEndsTheSession)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool failSave;
        bool ends;
    };
    // The transient 500 and the refused connection are network-level failures, the store-write
    // case has a successful refresh whose save fails, and only invalid_grant is terminal.
    const Case cases[] = {
        {"server error", errorOf(AuthRefreshFailure::transient(QStringLiteral("Session refresh failed with status 500"), 500,
                             std::nullopt, QStringLiteral("<html>down</html>"))), false, false},
        {"connection refused", errorOf(URLError(QNetworkReply::ConnectionRefusedError, QStringLiteral("Connection refused"))),
            false, false},
        {"secret store write", nullptr, true, false},
        {"reused refresh token", errorOf(AuthRefreshFailure::terminal(QStringLiteral("Invalid Refresh Token: Already Used"),
                                     400, QStringLiteral("invalid_grant"), std::nullopt)), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statusLines.clear();
        auth->refreshError = c.error;
        // failSave stays off while the session is set up and is switched on only afterwards, so in
        // the store-write case the failure hits the save that follows a successful refresh.
        store->failSave = false;
        AccountSession& s = signedInSession(10);
        store->failSave = c.failSave;
        QSignalSpy ended(&s, &AccountSession::reauthenticationRequired);
        // No case yields tokens, including the store-write one: a refresh that cannot be kept is
        // not handed out.
        EXPECT_FALSE(runTask(s.ensureValidSession(false)));
        EXPECT_TRUE(logHas(QStringLiteral("Session refresh failed: ")));
        if (c.ends) {
            EXPECT_EQ(s.authState(), AuthState::reauthRequired);
            EXPECT_FALSE(s.sessionTokens());
            EXPECT_FALSE(store->tokens);
            EXPECT_EQ(statusLines, QStringList{QStringLiteral("Session expired. Sign in again.")});
            EXPECT_EQ(ended.count(), 1);
            EXPECT_TRUE(logHas(QStringLiteral("Invalid Refresh Token: Already Used status=400 code=invalid_grant")));
        } else {
            EXPECT_EQ(s.authState(), AuthState::signedIn);
            ASSERT_TRUE(s.sessionTokens());
            // A non-terminal failure leaves the old access-0 session in memory and in the store,
            // with no status line and no reauthentication signal.
            EXPECT_EQ(s.sessionTokens()->accessToken, QStringLiteral("access-0"));
            EXPECT_EQ(store->tokens, s.sessionTokens());
            EXPECT_TRUE(statusLines.isEmpty());
            EXPECT_EQ(ended.count(), 0);
        }
    }
}

TEST_F(AccountSessionTest, ARefreshInFlightRestoresTheSessionAfterReauthButNotAfterSignOut)
{
    for (const bool signOut : {false, true}) {
        SCOPED_TRACE(signOut ? "sign-out" : "re-authentication");
        AccountSession& s = signedInSession(10);
        // The refresh is started before the session is ended and awaited afterwards. After
        // transitionToReauthRequired the late tokens are installed and the state returns to
        // signedIn; after signOut the same refresh yields nothing and the session stays signed out
        // with an empty store.
        auto refresh = s.ensureValidSession(false);
        if (signOut)
            s.signOut();
        else
            s.transitionToReauthRequired(AppLogger::Category::Auth);
        const auto tokens = runTask(std::move(refresh));
        EXPECT_EQ(tokens.has_value(), !signOut);
        EXPECT_EQ(s.authState(), signOut ? AuthState::signedOut : AuthState::signedIn);
        EXPECT_EQ(store->tokens.has_value(), !signOut);
        EXPECT_EQ(s.sessionTokens().has_value(), !signOut);
    }
}

TEST_F(AccountSessionTest, ALateRefreshOfAnEndedSessionNeverTouchesTheNextOne)
{
    struct Case {
        const char* name;
        std::exception_ptr answer; // null: new tokens
        bool nextSessionExpires;
    };
    const Case cases[] = {
        {"new tokens after another account signed in", nullptr, false},
        {"a refused refresh after another account signed in",
            errorOf(AuthRefreshFailure::terminal(QStringLiteral("Invalid Refresh Token: Already Used"), 400,
                QStringLiteral("invalid_grant"), std::nullopt)), false},
        {"new tokens after the other account's session expired too", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth->refreshCalls = 0;
        auth->refreshError = c.answer;
        // Ana's tokens are within two minutes of expiry on the test's clock.
        AccountSession& s = signedInSession(10);
        // hold parks the fake's refresh answers so the request stays pending; waiting counts the
        // parked requests.
        auth->refreshAnswers.hold();
        auto late = s.ensureValidSession(false);
        ASSERT_TRUE(processEventsUntil([&] { return auth->refreshAnswers.waiting == 1; }));

        // Ana signs out and bo signs in with his own stored and installed tokens while ana's
        // refresh is still parked.
        s.signOut();
        const SessionTokens bo{QStringLiteral("access-bo"), QStringLiteral("refresh-bo"), clock->now().addSecs(3600),
            QStringLiteral("bo@example.com")};
        store->save(bo);
        s.installSessionTokens(bo, AuthState::signedIn);
        // This turns bo's session to reauthRequired, which the late refresh must not undo, unlike
        // the reauth case of the previous test where no other account had signed in.
        if (c.nextSessionExpires)
            s.transitionToReauthRequired(AppLogger::Category::Auth);

        auth->refreshAnswers.release();
        // The late refresh yields nothing whether it carries tokens or a terminal refusal, and the
        // refusal does not end bo's session.
        EXPECT_FALSE(runTask(std::move(late)));
        if (c.nextSessionExpires) {
            EXPECT_EQ(s.authState(), AuthState::reauthRequired);
            EXPECT_FALSE(s.sessionTokens());
            EXPECT_FALSE(store->tokens);
        } else {
            EXPECT_EQ(s.authState(), AuthState::signedIn);
            EXPECT_EQ(s.sessionTokens(), bo);
            EXPECT_EQ(store->tokens, bo);
            EXPECT_EQ(s.signedInEmail(), QStringLiteral("bo@example.com"));
        }
    }
}

TEST_F(AccountSessionTest, ASessionDoesNotJoinARefreshStartedForTheOneBefore)
{
    AccountSession& s = signedInSession(10);
    auth->refreshAnswers.hold();
    auto late = s.ensureValidSession(false);
    ASSERT_TRUE(processEventsUntil([&] { return auth->refreshAnswers.waiting == 1; }));
    s.signOut();
    // Bo's tokens expire in 30 s, inside the two-minute window, so his own call must refresh.
    const SessionTokens bo{QStringLiteral("access-bo"), QStringLiteral("refresh-bo"), clock->now().addSecs(30),
        QStringLiteral("bo@example.com")};
    store->save(bo);
    s.installSessionTokens(bo, AuthState::signedIn);

    // Bo's call starts a second request rather than joining ana's parked one, hence two refresh
    // calls with two waiting.
    auto own = s.ensureValidSession(false);
    ASSERT_TRUE(processEventsUntil([&] { return auth->refreshAnswers.waiting == 2; }));
    EXPECT_EQ(auth->refreshCalls, 2);
    auth->refreshAnswers.release();
    EXPECT_FALSE(runTask(std::move(late)));
    const auto refreshed = runTask(std::move(own));
    ASSERT_TRUE(refreshed);
    // The second refresh call answers access-2 with bo's email, so the result came from bo's own
    // request.
    EXPECT_EQ(refreshed->accessToken, QStringLiteral("access-2"));
    EXPECT_EQ(refreshed->userEmail, QStringLiteral("bo@example.com"));
    EXPECT_EQ(s.sessionTokens(), refreshed);
    EXPECT_EQ(store->tokens, refreshed);
}

TEST_F(AccountSessionTest, SilentRecoveryRetriesOnlyAfterAnUnauthorizedAnswerThatARefreshCures)
{
    struct Case {
        const char* name;
        std::exception_ptr backendError;
        std::exception_ptr refreshError;
        bool retry;
        int refreshes;
        AuthState after;
    };
    // A 500 is not an authorization problem, so there is no refresh and no retry. A 401 or 403
    // triggers one refresh and a retry when it succeeds. Unlike ensureValidSession alone, recovery
    // that meets even a transient refresh failure ends the session.
    const Case cases[] = {
        {"not unauthorized", errorOf(BackendError::server(QStringLiteral("boom"), std::nullopt, 500)), nullptr, false, 0,
            AuthState::signedIn},
        {"401 cured", errorOf(BackendError::unauthorized()), nullptr, true, 1, AuthState::signedIn},
        {"403 cured", errorOf(BackendError::server(QStringLiteral("Forbidden"), std::nullopt, 403)), nullptr, true, 1,
            AuthState::signedIn},
        {"401 with a refused refresh", errorOf(BackendError::unauthorized()),
            errorOf(AuthRefreshFailure::terminal(QStringLiteral("Invalid Refresh Token"), 400, std::nullopt, std::nullopt)),
            false, 1, AuthState::reauthRequired},
        {"401 while the service is down", errorOf(BackendError::unauthorized()),
            errorOf(AuthRefreshFailure::transient(QStringLiteral("down"), 503, std::nullopt, std::nullopt)), false, 1,
            AuthState::reauthRequired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth->refreshCalls = 0;
        auth->refreshError = c.refreshError;
        AccountSession& s = signedInSession();
        EXPECT_EQ(runTask(s.attemptSilentSessionRecovery(c.backendError, AppLogger::Category::Uploads,
                      QStringLiteral("Pending upload X"))),
            c.retry);
        EXPECT_EQ(auth->refreshCalls, c.refreshes);
        EXPECT_EQ(s.authState(), c.after);
    }
    EXPECT_TRUE(logHas(QStringLiteral("Pending upload X silently recovered the session and will retry once.")));
    EXPECT_TRUE(logHas(QStringLiteral("Pending upload X could not recover a valid session after unauthorized response.")));
}

TEST_F(AccountSessionTest, ResultsOfAnOlderSessionAreNotApplied)
{
    struct Case {
        const char* name;
        std::function<void(AccountSession&)> meanwhile;
        bool tokenReplaced; // the request's token differs from the current one at the same generation
        bool applies;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing changed", [](AccountSession&) {}, false, true, nullptr},
        {"refreshed meanwhile",
            [this](AccountSession& s) {
                // Moving the clock an hour ahead puts the tokens inside the refresh window, so the
                // refresh installs new tokens and raises the generation from 1 to 2.
                clock->advance(3600 * 1000);
                runTask(s.ensureValidSession(false));
            },
            false, false, "because the session generation changed from 1 to 2."},
        {"signed out meanwhile", [](AccountSession& s) { s.signOut(); }, false, false,
            "because the session generation changed from 1 to 2."},
        {"newer token", [](AccountSession&) {}, true, false,
            "because a newer access token replaced the one used for this request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSession& s = signedInSession();
        const quint64 generation = s.sessionGeneration();
        // A token that differs from the current one at an unchanged generation stands for a
        // request made with an older access token.
        const QString token = c.tokenReplaced ? QStringLiteral("older-token") : s.sessionTokens()->accessToken;
        c.meanwhile(s);
        EXPECT_EQ(s.shouldApplyAuthorizedResult(token, generation, AppLogger::Category::Auth, QStringLiteral("account sync")),
            c.applies);
        if (c.reason) {
            EXPECT_TRUE(logHas(QStringLiteral("Discarding stale account sync result before state commit ") + c.reason
                + QStringLiteral(" Local pending uploads and saved recordings remain untouched.")));
        }
    }

    // Same generation but no session: only a broken state gets there, and it is escalated.
    store->tokens.reset();
    AccountSession& broken = makeSession();
    broken.restoreSession();
    // Forcing signedIn onto a session restored from an empty store produces the
    // signed-in-without-tokens state.
    broken.setAuthState(AuthState::signedIn);
    EXPECT_FALSE(broken.shouldApplyAuthorizedResult(QStringLiteral("x"), broken.sessionGeneration(),
        AppLogger::Category::Auth, QStringLiteral("account sync")));
    EXPECT_TRUE(logHas(QStringLiteral("because the session is no longer available.")));
    EXPECT_EQ(broken.authState(), AuthState::reauthRequired);
}

TEST_F(AccountSessionTest, SignedInWithoutTokensIsEscalatedByTheFirstSessionOperation)
{
    AccountSession& s = makeSession();
    s.restoreSession();
    s.setAuthState(AuthState::signedIn);
    // The escalation happens before any refresh attempt, so the fake auth client sees no call.
    EXPECT_FALSE(runTask(s.accessTokenForAuthorizedRequest()));
    EXPECT_EQ(s.authState(), AuthState::reauthRequired);
    EXPECT_EQ(auth->refreshCalls, 0);
    EXPECT_TRUE(logHas(QStringLiteral(
        "Invalid auth state detected in ensureValidSession: signedIn without session tokens. Escalating to reauthentication.")));
}

TEST_F(AccountSessionTest, SignOutClearsBothSecretServiceItemsAndTheSession)
{
    // The keychain is reached over the session bus, so without it the test cannot run.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        KESTROVA_SKIP_MISSING() << "needs the test services (scripts/with-test-services.sh)";
    // The process id in the service name keeps these items apart from those of other test
    // processes.
    const QString service = QStringLiteral("com.corvanlab.kestrova.accounttest.%1").arg(QCoreApplication::applicationPid());
    // Both stores write into the same keychain service, so signOut must remove the tokens and the
    // pending exchange from it.
    auto tokens = std::make_shared<AuthSessionStore>(KeychainStore(service));
    auto exchange = std::make_shared<PendingAuthSessionExchangeStore>(KeychainStore(service));
    tokens->save(tokensExpiringIn(3600));
    exchange->save(PendingAuthSessionExchange{QStringLiteral("s"), QStringLiteral("v"), clock->now()});

    AccountSession::Dependencies deps;
    deps.clock = clock;
    deps.authSessionStore = tokens;
    deps.pendingExchangeStore = exchange;
    deps.authClient = auth;
    AccountSession s(deps);
    s.restoreSession();
    ASSERT_EQ(s.authState(), AuthState::signedIn);
    QSignalSpy signedOut(&s, &AccountSession::signedOut);
    s.signOut();

    EXPECT_FALSE(tokens->load());
    EXPECT_FALSE(exchange->load());
    // A fresh store on the same service reads nothing, so the removal reached the keychain and not
    // just the store object.
    EXPECT_FALSE(AuthSessionStore(KeychainStore(service)).load());
    EXPECT_FALSE(s.sessionTokens());
    EXPECT_TRUE(s.signedInEmail().isEmpty());
    EXPECT_EQ(s.authState(), AuthState::signedOut);
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_TRUE(logHas(QStringLiteral("Signing out current user.")));
}

// The stored session that stays would sign the user in again at the next
// start; "Signed out" alone would hide that.
TEST_F(AccountSessionTest, SignOutThatCannotRemoveTheStoredSessionSaysSo)
{
    // With clearing made to fail, signOut still completes in memory but the stored tokens remain.
    store->failClear = true;
    AccountSession& s = signedInSession();
    QSignalSpy signedOut(&s, &AccountSession::signedOut);
    s.signOut();

    EXPECT_EQ(s.authState(), AuthState::signedOut);
    EXPECT_FALSE(s.sessionTokens());
    EXPECT_EQ(signedOut.count(), 1);
    EXPECT_TRUE(store->tokens);
    EXPECT_EQ(statusLines.last(),
        QStringLiteral("Signed out, but the saved session could not be removed: The collection is locked"));
    EXPECT_TRUE(logHas(QStringLiteral("Cannot remove the stored session: The collection is locked")));

    // Re-authentication clears the same way: the failure is logged, not thrown.
    store->tokens = tokensExpiringIn(3600);
    AccountSession& again = makeSession();
    again.restoreSession();
    again.transitionToReauthRequired(AppLogger::Category::Auth);
    EXPECT_EQ(again.authState(), AuthState::reauthRequired);
    EXPECT_EQ(statusLines.last(), QStringLiteral("Session expired. Sign in again."));
    // One line from the sign-out above and one from this transition: the clearing failure is
    // logged both times and does not stop the state change.
    EXPECT_EQ(log.linesContaining(QStringLiteral("Cannot remove the stored session: ")).size(), 2);
}

} // namespace
