/*
 * Covers the browser sign-in round trip: continueInBrowser creates a PKCE transaction in the
 * pending store and opens the web login page, and handleAuthCallback checks a returned callback
 * address against that transaction before exchanging its code for tokens. Tests read the opened
 * address from the fake opener, the transaction from pending, and outcomes from status lines and
 * the log, which must not carry the state, the code or the challenge. A rejected callback leaves
 * the current session, its generation and its auth state as they were; only an accepted one starts
 * the asynchronous exchange, whose end is signalled by browserSignInFinished.
 */
#include "AccountFakes.h"
#include "common/FreePort.h"
#include "common/OtherUserProcess.h"
#include "services/LocalServiceAddresses.h"

#include <QSignalSpy>
#include <QTcpServer>

using namespace kestrova;
using namespace kestrova::test;

namespace {

using BrowserSignInFlow = AccountSessionFixture;

QString queryValue(const QUrl& url, const QString& name) { return QUrlQuery(url).queryItemValue(name); }

TEST_F(BrowserSignInFlow, StartingKeepsTheTransactionAndOpensTheSignInPage)
{
    AccountSession& s = makeSession();
    s.restoreSession();
    // The opened page carries the callback address as next, the stored state, and the challenge
    // computed from the stored verifier.
    const QUrl opened = s.continueInBrowser();
    ASSERT_EQ(opener->opened, QList<QUrl>{opened});
    const auto exchange = pending->load();
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->createdAt, clock->now());
    EXPECT_EQ(opened.path(), QStringLiteral("/login"));
    EXPECT_EQ(queryValue(opened, QStringLiteral("next")), QStringLiteral("kestrova://auth/callback"));
    EXPECT_EQ(queryValue(opened, QStringLiteral("app_pkce_state")), exchange->state);
    EXPECT_EQ(queryValue(opened, QStringLiteral("app_pkce_code_challenge")), PKCE::codeChallenge(exchange->codeVerifier));
    EXPECT_EQ(s.authState(), AuthState::authPending);
    EXPECT_EQ(statusLines, QStringList{QStringLiteral("Finish sign-in in your browser.")});
    // The logged address carries neither the state nor the challenge.
    const QStringList lines = log.linesContaining(QStringLiteral("Opening browser auth flow: "));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_FALSE(lines.first().contains(exchange->state));
    EXPECT_FALSE(lines.first().contains(PKCE::codeChallenge(exchange->codeVerifier)));
}

TEST_F(BrowserSignInFlow, TheSignInPageNeverOpensOnAnotherUsersListener)
{
    // The listener has to belong to a different user, which only root can arrange.
    if (!otherUser())
        GTEST_SKIP() << "another user needs root to be made";
    const int port = freeLoopbackPort();
    OtherUserProcess listener(kRecordingListenerScript, {QString::number(port)});
    ASSERT_TRUE(listener.waitFor(QStringLiteral("listening"))) << listener.errors().toStdString();
    const QUrl web(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    AccountSession& s = makeSession(web);
    s.restoreSession();
    // The sign-in page is not opened on a port another user's program holds, and nothing is stored
    // or changed.
    EXPECT_TRUE(s.continueInBrowser().isEmpty());
    EXPECT_TRUE(opener->opened.isEmpty());
    EXPECT_FALSE(pending->load());
    EXPECT_EQ(s.authState(), AuthState::signedOut);
    ASSERT_EQ(statusLines.size(), 1);
    EXPECT_TRUE(statusLines.first().startsWith(
        QStringLiteral("Cannot start sign-in: Another program holds 127.0.0.1:%1: ").arg(port)))
        << statusLines.first().toStdString();

    // Once this user's backend listens elsewhere, the page opens there.
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, 0));
    // Redirects the web base address to a server this process owns; clearMoves runs right after so
    // the move cannot reach later tests.
    LocalServiceAddresses::move(web, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(own.serverPort())));
    const QUrl opened = s.continueInBrowser();
    LocalServiceAddresses::clearMoves();
    EXPECT_EQ(opened.port(), own.serverPort());
    EXPECT_EQ(opener->opened, QList<QUrl>{opened});
    // The other user's listener got no request at any point.
    EXPECT_FALSE(listener.output().contains(QStringLiteral("received")));
}

TEST_F(BrowserSignInFlow, NoSignInStartsWithoutSecureRandomBytes)
{
    AccountSession::Dependencies deps;
    deps.clock = clock;
    deps.pendingExchangeStore = pending;
    deps.workspaceOpener = opener;
    deps.webBaseURL = QUrl(QStringLiteral("http://127.0.0.1:3000/"));
    deps.authCallbackURL = QUrl(QStringLiteral("kestrova://auth/callback"));
    // A random source that reports failure means no state or verifier can be made.
    deps.randomSource = [](char*, std::size_t) { return false; };
    AccountSession s(deps);
    // Without random bytes nothing is opened or stored and the state stays signedOut, even with no
    // restoreSession call.
    EXPECT_TRUE(s.continueInBrowser().isEmpty());
    EXPECT_TRUE(opener->opened.isEmpty());
    EXPECT_FALSE(pending->load());
    EXPECT_EQ(s.authState(), AuthState::signedOut);
}

TEST_F(BrowserSignInFlow, AMatchingCallbackSignsInStoresTheSessionAndRunsTheFollowUp)
{
    AccountSession& s = makeSession();
    s.restoreSession();
    int followUps = 0;
    // The follow-up runs only after a successful exchange, and the count shows it runs once.
    s.afterBrowserSignIn = [&followUps]() -> QCoro::Task<> {
        ++followUps;
        co_return;
    };
    s.continueInBrowser();
    const QString callback = callbackFor(pending->load()->state);
    QSignalSpy finished(&s, &AccountSession::browserSignInFinished);

    const AuthCallbackOutcome outcome = s.handleAuthCallback(callback);
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(statusLines.last(), QStringLiteral("Signing in…"));
    EXPECT_TRUE(s.isCompletingSignIn());
    // The same address again while the exchange runs: ignored as in flight.
    EXPECT_FALSE(s.handleAuthCallback(callback).accepted);
    ASSERT_TRUE(processEventsUntil([&] { return finished.count() == 1; }));

    EXPECT_EQ(finished.first().first().toBool(), true);
    EXPECT_EQ(auth->exchangeCalls, 1);
    EXPECT_EQ(auth->exchangedCodes, QStringList{QStringLiteral("one-time-code-123")});
    EXPECT_EQ(s.authState(), AuthState::signedIn);
    EXPECT_EQ(store->tokens, auth->exchanged);
    EXPECT_FALSE(pending->load());
    EXPECT_TRUE(s.shouldPresentAuthSuccessAfterSync);
    EXPECT_EQ(followUps, 1);
    EXPECT_FALSE(s.isCompletingSignIn());
    EXPECT_TRUE(logHas(QStringLiteral("Stored exchanged auth session for ana@example.com.")));
    // And after success: ignored as processed.
    EXPECT_FALSE(s.handleAuthCallback(callback).accepted);
    // Two duplicates were ignored: one while the exchange was running and one after it finished.
    EXPECT_EQ(log.linesContaining(QStringLiteral("Ignoring duplicate auth callback callback_id=cb-1")).size(), 2);
    EXPECT_EQ(auth->exchangeCalls, 1);
}

TEST_F(BrowserSignInFlow, AFailedExchangeLeavesTheUserSignedOutWithTheTransactionKept)
{
    // The exchange fails with an error answer from the server.
    auth->exchangeError = errorOf(BackendError::server(QStringLiteral("Invalid code"), QStringLiteral("bad_code"), 400));
    AccountSession& s = makeSession();
    s.restoreSession();
    s.continueInBrowser();
    QSignalSpy finished(&s, &AccountSession::browserSignInFinished);
    ASSERT_TRUE(s.handleAuthCallback(callbackFor(pending->load()->state)).accepted);
    ASSERT_TRUE(processEventsUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(s.authState(), AuthState::signedOut);
    EXPECT_EQ(statusLines.last(), QStringLiteral("Sign-in expired. Continue in browser again."));
    // The pending transaction survives the failed exchange.
    EXPECT_TRUE(pending->load());
    EXPECT_FALSE(store->tokens);
    EXPECT_TRUE(logHas(QStringLiteral("Failed to exchange auth callback code: Invalid code")));
}

TEST_F(BrowserSignInFlow, CallbacksThatDoNotMatchChangeNothingAndSayWhyWithoutSecrets)
{
    struct Case {
        const char* name;
        bool startSignIn;
        qint64 delaySeconds;
        std::function<QString(const QString& state)> address;
        const char* status;
        const char* logged;
        bool transactionKept;
    };
    const QString code = QStringLiteral("SECRET-CODE-777");
    // A forged state and a callback past the window discard the transaction; a missing code, an
    // error answer and a wrong host keep it; with no transaction the callback has nothing to
    // match.
    const Case cases[] = {
        {"wrong state", true, 0, [&](const QString&) { return callbackFor(QStringLiteral("FORGED-STATE-999"), code); },
            "Auth callback is invalid", "Rejected auth callback because PKCE state did not match the stored transaction.",
            false},
        {"missing code", true, 0,
            [](const QString& state) { return QStringLiteral("kestrova://auth/callback?state=") + state; },
            "Auth callback is invalid", "Received invalid auth callback: kestrova://auth/callback?<redacted:state>", true},
        {"no pending transaction", false, 0, [&](const QString&) { return callbackFor(QStringLiteral("SOME-STATE-555"), code); },
            "Sign-in expired. Continue in browser again.", "Missing pending PKCE exchange for auth callback callback_id=cb-1",
            false},
        {"error answer", true, 0,
            [](const QString& state) {
                return QStringLiteral("kestrova://auth/callback?error=access_denied&error_description=Denied&state=")
                    + state;
            },
            "Auth callback is invalid",
            "Received invalid auth callback: kestrova://auth/callback?<redacted:error,error_description,state>", true},
        {"foreign host", true, 0,
            [&](const QString& state) {
                QUrl url(callbackFor(state, code));
                url.setHost(QStringLiteral("evil.example"));
                return url.toString(QUrl::FullyEncoded);
            },
            "Auth callback is invalid", "Received invalid auth callback: kestrova://evil.example/callback?<redacted:", true},
        // The host is compared as written; read back through QUrl it would look like ours.
        {"host in capitals", true, 0,
            [&](const QString& state) {
                return callbackFor(state, code).replace(QStringLiteral("kestrova://auth/"), QStringLiteral("kestrova://AUTH/"));
            },
            "Auth callback is invalid", "Received invalid auth callback: kestrova://auth/callback?<redacted:", true},
        {"too late", true, 901, [&](const QString& state) { return callbackFor(state, code); },
            "Sign-in expired. Continue in browser again.",
            "Discarded expired pending PKCE exchange for auth callback callback_id=cb-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        statusLines.clear();
        pending->clear();
        // Starting signed in checks that a rejected callback leaves the existing session and its
        // access-0 token in place.
        AccountSession& s = signedInSession();
        QString state;
        if (c.startSignIn) {
            s.continueInBrowser();
            state = pending->load()->state;
        }
        // Only the too-late case moves the clock: 901 s is one second past the window.
        clock->advance(c.delaySeconds * 1000);
        const AuthState before = s.authState();
        const quint64 generation = s.sessionGeneration();
        const QString address = c.address(state);

        const AuthCallbackOutcome outcome = s.handleAuthCallback(address);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.message, QString::fromUtf8(c.status));
        EXPECT_EQ(statusLines.last(), QString::fromUtf8(c.status));
        EXPECT_EQ(s.authState(), before);
        EXPECT_EQ(s.sessionGeneration(), generation);
        EXPECT_EQ(s.sessionTokens()->accessToken, QStringLiteral("access-0"));
        EXPECT_EQ(pending->load().has_value(), c.startSignIn && c.transactionKept);
        EXPECT_FALSE(s.isCompletingSignIn());
        EXPECT_TRUE(logHas(QString::fromUtf8(c.logged))) << log.lines().join(QLatin1Char('\n')).toStdString();
        // No log line may contain the one-time code, the real state or the forged one.
        for (const QString& line : log.lines()) {
            EXPECT_FALSE(line.contains(code)) << line.toStdString();
            if (!state.isEmpty()) {
                EXPECT_FALSE(line.contains(state)) << line.toStdString();
            }
            EXPECT_FALSE(line.contains(QStringLiteral("FORGED-STATE-999"))) << line.toStdString();
        }
        EXPECT_EQ(auth->exchangeCalls, 0);
    }
}

TEST_F(BrowserSignInFlow, ACallbackExactly900SecondsLateIsStillTaken)
{
    AccountSession& s = makeSession();
    s.restoreSession();
    s.continueInBrowser();
    // The window is inclusive: 900 s is accepted, while 901 s in the previous test is discarded.
    clock->advance(900 * 1000);
    EXPECT_TRUE(s.handleAuthCallback(callbackFor(pending->load()->state)).accepted);
    ASSERT_TRUE(processEventsUntil([&] { return !s.isCompletingSignIn(); }));
    EXPECT_EQ(s.authState(), AuthState::signedIn);
}

} // namespace
