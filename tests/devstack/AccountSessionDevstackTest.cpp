// The account session, account sync and summary instructions against the
// development stack: a real browser-style sign-in, real refreshes with a short
// token lifetime, injected faults, and a refused refresh. The stack's clock and
// the app's clock move together.
#include "DevstackFixture.h"

#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "model/account/AccountSession.h"
#include "model/account/AccountSync.h"
#include "model/account/SummaryInstructions.h"
#include "services/BackendClient.h"
#include "common/FreePort.h"
#include "common/LogRecorder.h"
#include "services/SupabaseAuthClient.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QUrlQuery>

namespace kestrova::devstack::test {
namespace {

// Keeps the session tokens in memory, so tests can read what the session saved or cleared and can
// share one store between sessions.
class MemoryTokens : public AuthSessionStoring {
public:
    std::optional<SessionTokens> tokens;
    std::optional<SessionTokens> load() override { return tokens; }
    void save(const SessionTokens& t) override { tokens = t; }
    void clear() override { tokens.reset(); }
};

// Records each URL the session asks to open instead of launching a browser; the sign-in helper
// reads the last one.
class RecordingOpener : public WorkspaceOpening {
public:
    QList<QUrl> opened;
    void open(const QUrl& url) override { opened << url; }
};

class AccountOnDevstack : public DevstackTest {
protected:
    // Access tokens live 300 s on the stack. The tests step past that: advance(100) leaves the
    // token valid, another 250 s (350 s in all) or advance(400) makes a refresh necessary.
    void adjust(DevstackOptions& o) override { o.accessTokenTtlSeconds = 300; }

    void SetUp() override
    {
        DevstackTest::SetUp();
        // m_now is divided by 1000 before fromMSecsSinceEpoch, so the app clock starts at the
        // stack's current time in milliseconds.
        clock = std::make_shared<ManualClock>(QDateTime::fromMSecsSinceEpoch(m_now.load() / 1000, Qt::UTC));
        configuration = configurationFor(m_server->port());
        auth = std::make_shared<SupabaseAuthClient>(configuration, &network, clock);
        backendClient = std::make_shared<BackendClient>(configuration, &network);
        AccountSession::Dependencies deps;
        deps.clock = clock;
        deps.authSessionStore = store;
        deps.authClient = auth;
        deps.workspaceOpener = opener;
        deps.webBaseURL = configuration.webBaseURL;
        deps.authCallbackURL = configuration.authCallbackURL;
        session = std::make_unique<AccountSession>(deps);
        // The session is built and restored before the instructions and the sync, which both hold
        // a pointer to it.
        session->restoreSession();
        instructions = std::make_unique<SummaryInstructions>(session.get(), backendClient);
        AccountSync::Dependencies syncDeps;
        syncDeps.session = session.get();
        syncDeps.summaryInstructions = instructions.get();
        syncDeps.authClient = auth;
        syncDeps.backendClient = backendClient;
        sync = std::make_unique<AccountSync>(syncDeps);
        // Every browser sign-in is followed by an account sync. The first test relies on it to
        // find the built-in summary prompt filled right after sign-in.
        session->afterBrowserSignIn = [this]() -> QCoro::Task<> { co_await sync->syncAccount(false); };
        // Keeps only the latest status line; the reused-token test checks the text shown when the
        // session ends.
        QObject::connect(session.get(), &AccountSession::statusLineRequested, [this](const QString& s) { statusLine = s; });
    }

    AppConfiguration configurationFor(int port)
    {
        const QString api = QStringLiteral("http://127.0.0.1:%1").arg(port);
        return AppConfiguration::fromDictionary({
            {"KestrovaSupabaseURL", api},
            {"KestrovaBackendBaseURL", api + "/functions/v1"},
            {"KestrovaWebBaseURL", QStringLiteral("http://127.0.0.1:%1").arg(m_server->webPort())},
            {"KestrovaSupabaseAnonKey", QString::fromLatin1(kAnonKey)},
        });
    }

    void advance(int seconds)
    {
        // The stack clock is moved in seconds and the app clock in milliseconds by the same
        // amount: advance(250) adds 250 s to one and 250000 ms to the other, so their views of
        // token expiry stay in step.
        advanceClock(seconds);
        clock->advance(qint64(seconds) * 1000);
    }

    // The browser's part: open the page the session asked for, submit an address.
    void signInThroughTheWebPage()
    {
        // Starting sign-in must give a non-empty result and open the login page through the
        // recording opener.
        ASSERT_FALSE(session->continueInBrowser().isEmpty());
        const QUrl login = opener->opened.last();
        // The login URL's own query is kept and the address is added to it, so the posted form
        // carries the session's parameters plus the email.
        QUrlQuery form(login);
        form.addQueryItem("email", "dev@example.test");
        // The page answers with a 303 whose Location is the callback the session accepts next.
        const Reply submitted = web("POST", "/login", form.query(QUrl::FullyEncoded).toStdString());
        ASSERT_EQ(submitted.status, 303) << submitted.body;
        ASSERT_TRUE(session->handleAuthCallback(QString::fromStdString(submitted.header("Location"))).accepted);
        // Completing sign-in runs asynchronously, so events are processed for up to 20000 ms until
        // it ends.
        ASSERT_TRUE(kestrova::test::processEventsUntil([this] { return !session->isCompletingSignIn(); }, 20000));
        ASSERT_EQ(session->authState(), AuthState::signedIn);
    }

    // Fault settings apply to the stack as a whole until they are replaced.
    void setFaults(const std::string& json) { ASSERT_EQ(api("POST", "/admin/faults", json).status, 200); }

    std::shared_ptr<ManualClock> clock;
    AppConfiguration configuration = AppConfiguration::fromDictionary({});
    QNetworkAccessManager network;
    std::shared_ptr<SupabaseAuthClient> auth;
    std::shared_ptr<BackendClient> backendClient;
    std::shared_ptr<MemoryTokens> store = std::make_shared<MemoryTokens>();
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::unique_ptr<AccountSession> session;
    std::unique_ptr<SummaryInstructions> instructions;
    std::unique_ptr<AccountSync> sync;
    kestrova::test::LogRecorder log;
    QString statusLine;
};

TEST_F(AccountOnDevstack, SignInSyncsAndAnExpiredTokenIsRefreshedWithARotatedRefreshToken)
{
    signInThroughTheWebPage();
    EXPECT_EQ(session->signedInEmail(), QStringLiteral("dev@example.test"));
    ASSERT_TRUE(session->authUserID());
    EXPECT_FALSE(instructions->builtInSummaryPrompt().isEmpty());
    EXPECT_EQ(instructions->defaultSummaryPromptDraft(), instructions->builtInSummaryPrompt());
    const SessionTokens first = *session->sessionTokens();

    // Still valid: reused as it is.
    advance(100);
    // At 100 s the token is within its 300 s lifetime, so the same access token comes back with no
    // refresh.
    EXPECT_EQ(kestrova::test::runTask(session->accessTokenForAuthorizedRequest()), first.accessToken);
    // Past the lifetime: refreshed first, and the new refresh token replaces the old one.
    advance(250);
    const auto token = kestrova::test::runTask(session->accessTokenForAuthorizedRequest());
    ASSERT_TRUE(token);
    EXPECT_NE(*token, first.accessToken);
    // The store holds the rotated pair: a new refresh token and the access token just returned.
    EXPECT_NE(store->tokens->refreshToken, first.refreshToken);
    EXPECT_EQ(store->tokens->accessToken, *token);
    EXPECT_EQ(backend("GET", "app-user", token->toStdString()).status, 200);
    // The stack accepts a refresh token only once, so the one from sign-in is refused after
    // rotation.
    EXPECT_EQ(refresh(first.refreshToken.toStdString()).status, 400); // the old one is used up

    // The summary instructions round-trip through the service.
    instructions->setDefaultSummaryPromptDraft(QStringLiteral("  Keep it short.\n"));
    // Saving trims the draft: "  Keep it short.\n" is stored and shown as "Keep it short.".
    kestrova::test::runTask(instructions->saveDefaultSummaryPrompt());
    EXPECT_EQ(instructions->defaultSummaryPromptDraft(), QStringLiteral("Keep it short."));
    kestrova::test::runTask(instructions->resetDefaultSummaryPrompt());
    EXPECT_EQ(instructions->defaultSummaryPromptDraft(), instructions->builtInSummaryPrompt());
    // Once reset, the draft equals the built-in prompt and there is nothing left to reset.
    EXPECT_FALSE(instructions->canResetDefaultSummaryPrompt());
}

TEST_F(AccountOnDevstack, TransientRefreshFailuresKeepTheSessionAndALaterAttemptWorks)
{
    signInThroughTheWebPage();
    // 400 s is past the 300 s lifetime, so the next check must refresh.
    advance(400);
    setFaults(R"({"fail_rate": 1, "fail_status": 503})");
    // A 503 counts as transient: the check fails, but the state stays signed in and the stored
    // tokens stay.
    EXPECT_FALSE(kestrova::test::runTask(session->ensureValidSession(false)));
    EXPECT_EQ(session->authState(), AuthState::signedIn);
    EXPECT_TRUE(store->tokens);
    EXPECT_FALSE(log.linesContaining(QStringLiteral("status=503"))
                     .isEmpty());
    // Faults are cleared now so the later refresh on this stack can succeed.
    setFaults(R"({"fail_rate": 0})");

    // Connection refused: an auth client pointed at a port nobody listens on.
    const int closedPort = kestrova::test::freeLoopbackPort();
    AccountSession::Dependencies deps;
    deps.clock = clock;
    deps.authSessionStore = store;
    deps.authClient = std::make_shared<SupabaseAuthClient>(configurationFor(closedPort), &network, clock);
    AccountSession unreachable(deps);
    // Restored from the shared store, this session starts signed in with the same tokens.
    unreachable.restoreSession();
    // A refused connection is treated like the 503: no session, but nothing cleared.
    EXPECT_FALSE(kestrova::test::runTask(unreachable.ensureValidSession(false)));
    EXPECT_EQ(unreachable.authState(), AuthState::signedIn);
    EXPECT_TRUE(store->tokens);

    // The service is back: the same stored session refreshes.
    EXPECT_TRUE(kestrova::test::runTask(session->ensureValidSession(false)));
    EXPECT_EQ(session->authState(), AuthState::signedIn);
}

TEST_F(AccountOnDevstack, AReusedRefreshTokenEndsTheSession)
{
    signInThroughTheWebPage();
    const SessionTokens stale = *session->sessionTokens();
    // Refreshing directly on the stack rotates the token, leaving the app holding one already
    // used.
    ASSERT_EQ(refresh(stale.refreshToken.toStdString()).status, 200); // another client used it first
    advance(400);
    EXPECT_FALSE(kestrova::test::runTask(session->ensureValidSession(false)));
    // A refused refresh token ends the session: reauthentication is required, the store is cleared
    // and the status line asks for a new sign-in.
    EXPECT_EQ(session->authState(), AuthState::reauthRequired);
    EXPECT_EQ(statusLine, QStringLiteral("Session expired. Sign in again."));
    EXPECT_FALSE(store->tokens);
    EXPECT_FALSE(log.linesContaining(QStringLiteral("status=400 code=invalid_grant")).isEmpty());
}

TEST_F(AccountOnDevstack, A401OnABackendCallIsRecoveredSilentlyOnce)
{
    signInThroughTheWebPage();
    const QString before = session->sessionTokens()->accessToken;
    // The stack is told to reject this access token once with 401 on a backend call.
    ASSERT_EQ(api("POST", "/admin/unauthorized-once", "{\"token\": \"" + before.toStdString() + "\"}").status, 200);
    kestrova::test::runTask(sync->syncAccount(false));
    EXPECT_EQ(session->authState(), AuthState::signedIn);
    // The 401 led to a refresh, so the session now holds a different access token and stays signed
    // in.
    EXPECT_NE(session->sessionTokens()->accessToken, before);
    EXPECT_FALSE(log.linesContaining(QStringLiteral("Account sync silently recovered the session and will retry once."))
                     .isEmpty());
    EXPECT_FALSE(log.linesContaining(QStringLiteral("Account sync completed.")).isEmpty());
}

} // namespace
} // namespace kestrova::devstack::test
