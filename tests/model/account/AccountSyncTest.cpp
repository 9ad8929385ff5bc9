/*
 * Tests AccountSync, which on each pass obtains a usable session from AccountSession, asks the
 * auth client and the fake backend for the account, and commits user IDs and the built-in summary
 * prompt only while the session is still the one the pass began with. The fixture's make wires a
 * fresh SummaryInstructions and AccountSync to the session under test, collects status lines from
 * statusLineRequested, and counts the presenters built for the sign-in announcement.
 * backend->duringFetch lets a test act in the middle of a pass, which is how overlapping requests,
 * new sign-ins and sign-outs are staged.
 */
#include "AccountFakes.h"

#include "model/account/AccountSync.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

// Records each shown message and counts hide calls, so tests can check that the announcement
// appears once and is dismissed.
class RecordingPresenter : public AuthSuccessPresenting {
public:
    QStringList shown;
    int hidden = 0;
    void show(const QString& message) override { shown << message; }
    void hide() override { ++hidden; }
};

class AccountSyncTest : public AccountSessionFixture {
protected:
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    // Rebuilt on each make call; both hold the session by raw pointer, so make has to be called
    // after the session exists.
    std::unique_ptr<SummaryInstructions> instructions;
    std::unique_ptr<AccountSync> sync;
    int presentersMade = 0;

    AccountSync& make(AccountSession& s)
    {
        instructions = std::make_unique<SummaryInstructions>(&s, backend, manualClockSleeper(clock));
        AccountSync::Dependencies deps;
        deps.session = &s;
        deps.summaryInstructions = instructions.get();
        deps.authClient = auth;
        deps.backendClient = backend;
        // Returns the same presenter every time while counting calls, so a test can tell how often
        // one was requested.
        deps.makeAuthSuccessPresenter = [this] {
            ++presentersMade;
            return presenter;
        };
        // Reports the latest recorded status line; with none recorded, value(-1) gives an empty
        // QString.
        deps.currentStatusLine = [this] { return statusLines.value(statusLines.size() - 1); };
        sync = std::make_unique<AccountSync>(deps);
        QObject::connect(sync.get(), &AccountSync::statusLineRequested, [this](const QString& text) { statusLines << text; });
        return *sync;
    }

    void expectCommitted(AccountSession& s)
    {
        EXPECT_EQ(s.authUserID(), QStringLiteral("6F1C1F7E-0000-4000-8000-00000000000A"));
        EXPECT_EQ(s.appUserID(), QStringLiteral("0A0B0C0D-0000-4000-8000-000000000001"));
        EXPECT_EQ(instructions->builtInSummaryPrompt(), backend->builtIn);
        EXPECT_EQ(s.authState(), AuthState::signedIn);
    }
};

TEST_F(AccountSyncTest, OverlappingRequestsJoinOrQueueExactlyOneMorePass)
{
    struct Case {
        const char* name;
        bool secondForces;
        bool newSessionMeanwhile;
        int passes;
        int refreshes;
    };
    // Two ordinary requests share one pass. A forced request arriving during an ordinary pass
    // queues one more pass, which refreshes once. An ordinary request after a new sign-in also
    // queues a pass, without a refresh.
    const Case cases[] = {
        {"two ordinary requests", false, false, 1, 0},
        {"a forced request joins an ordinary pass", true, false, 2, 1},
        {"an ordinary request after a new sign-in", false, true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auth->refreshCalls = 0;
        backend->fetchCalls = 0;
        backend->duringFetch = nullptr;
        AccountSession& s = signedInSession();
        AccountSync& a = make(s);
        // The second request arrives while the first pass talks to the backend.
        std::optional<QCoro::Task<>> second;
        bool fired = false;
        // std::exchange lets only the first fetch start the second request; otherwise the queued
        // pass's own fetch would start a third.
        backend->duringFetch = [&] {
            if (std::exchange(fired, true))
                return;
            if (c.newSessionMeanwhile)
                s.installSessionTokens(tokensExpiringIn(3600, QStringLiteral("second-sign-in")), AuthState::signedIn);
            second.emplace(a.syncAccount(c.secondForces));
        };
        auto both = [&]() -> QCoro::Task<> {
            co_await a.syncAccount(false);
            co_await std::move(*second);
        };
        runTask(both());
        EXPECT_EQ(a.startedPassCount(), c.passes);
        EXPECT_EQ(backend->fetchCalls, c.passes);
        EXPECT_EQ(auth->refreshCalls, c.refreshes);
        EXPECT_FALSE(a.isSyncingAccount());
        expectCommitted(s);
        // In every case the second request is first logged as joining the running pass, even when
        // it then causes another pass.
        EXPECT_FALSE(log.linesContaining(QStringLiteral("Joining in-flight account sync. requestedForceRefresh=")).isEmpty());
    }
}

TEST_F(AccountSyncTest, ASyncFinishingAfterSignOutAppliesNothing)
{
    AccountSession& s = signedInSession();
    AccountSync& a = make(s);
    // Signing out during the fetch raises the generation, so the fetched account must be
    // discarded.
    backend->duringFetch = [&s] { s.signOut(); };
    runTask(a.syncAccount(false));
    EXPECT_EQ(s.authState(), AuthState::signedOut);
    EXPECT_FALSE(s.authUserID());
    EXPECT_TRUE(s.signedInEmail().isEmpty());
    EXPECT_TRUE(instructions->builtInSummaryPrompt().isEmpty());
    EXPECT_TRUE(logHas(QStringLiteral("Discarding stale account sync result before state commit because the session generation changed")));
    EXPECT_FALSE(logHas(QStringLiteral("Account sync completed.")));
}

TEST_F(AccountSyncTest, AnUnauthorizedAnswerIsRecoveredOnceThenEndsTheSession)
{
    // One 401 is cured by a refresh and the retry with access-1 commits; a second 401 on the retry
    // ends the session. Either way there is exactly one refresh and two fetches.
    for (const int unauthorizedAnswers : {1, 2}) {
        SCOPED_TRACE(unauthorizedAnswers);
        auth->refreshCalls = 0;
        backend->fetchCalls = 0;
        backend->fetchErrors.clear();
        for (int n = 0; n < unauthorizedAnswers; ++n)
            backend->fetchErrors << errorOf(BackendError::unauthorized());
        AccountSession& s = signedInSession();
        AccountSync& a = make(s);
        runTask(a.syncAccount(false));
        EXPECT_EQ(auth->refreshCalls, 1);
        EXPECT_EQ(backend->fetchCalls, 2);
        if (unauthorizedAnswers == 1) {
            expectCommitted(s);
            EXPECT_EQ(backend->tokensSeen.last(), QStringLiteral("access-1"));
        } else {
            EXPECT_EQ(s.authState(), AuthState::reauthRequired);
            EXPECT_EQ(statusLines.last(), QStringLiteral("Session expired. Sign in again."));
            EXPECT_TRUE(logHas(QStringLiteral("Account sync received an unauthorized backend response.")));
        }
    }
}

TEST_F(AccountSyncTest, LosingTheNetworkKeepsTheSessionAndDropsTheAnnouncement)
{
    AccountSession& s = signedInSession();
    AccountSync& a = make(s);
    // The flag asks the pass to announce the sign-in once it succeeds.
    s.shouldPresentAuthSuccessAfterSync = true;
    auth->userError = errorOf(URLError(QNetworkReply::HostNotFoundError, QStringLiteral("Host not found")));
    runTask(a.syncAccount(false));
    EXPECT_EQ(s.authState(), AuthState::signedIn);
    EXPECT_TRUE(s.sessionTokens());
    EXPECT_EQ(statusLines.last(), QStringLiteral("Cannot sync account: Host not found"));
    // A failed pass drops the pending announcement, so the successful sync below shows nothing.
    EXPECT_FALSE(s.shouldPresentAuthSuccessAfterSync);
    EXPECT_TRUE(logHas(QStringLiteral("Account sync failed: Host not found")));

    auth->userError = nullptr;
    runTask(a.syncAccount(false));
    EXPECT_TRUE(presenter->shown.isEmpty());
}

TEST_F(AccountSyncTest, WithoutAUsableSessionThePassSaysWhyAndEnds)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* logged;
    };
    // Each case stops the pass before any backend fetch: no stored session, a terminal refresh
    // refusal, or a transient one that only defers the sync.
    const Case cases[] = {
        {"signed out", [this] { store->tokens.reset(); }, "Account sync failed because there is no stored session."},
        {"refresh refused", [this] {
             store->tokens = tokensExpiringIn(10);
             auth->refreshError = errorOf(AuthRefreshFailure::terminal(QStringLiteral("gone"), 400, std::nullopt, std::nullopt));
         },
            "Account sync requires reauthentication because the session is no longer valid."},
        {"service down", [this] {
             store->tokens = tokensExpiringIn(10);
             auth->refreshError = errorOf(AuthRefreshFailure::transient(QStringLiteral("down"), 503, std::nullopt, std::nullopt));
         },
            "Account sync deferred because a fresh access token is temporarily unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before arrange, since two of the cases set it themselves.
        auth->refreshError = nullptr;
        backend->fetchCalls = 0;
        c.arrange();
        // makeSession with restoreSession picks up exactly what arrange left in the store,
        // including no tokens at all.
        AccountSession& s = makeSession();
        s.restoreSession();
        s.shouldPresentAuthSuccessAfterSync = true;
        AccountSync& a = make(s);
        runTask(a.syncAccount(false));
        EXPECT_EQ(backend->fetchCalls, 0);
        EXPECT_FALSE(s.shouldPresentAuthSuccessAfterSync);
        EXPECT_TRUE(logHas(QString::fromUtf8(c.logged)));
    }
}

TEST_F(AccountSyncTest, AJustCompletedSignInIsAnnouncedOnceAndCanBeDismissed)
{
    AccountSession& s = signedInSession();
    AccountSync& a = make(s);
    s.shouldPresentAuthSuccessAfterSync = true;
    runTask(a.syncAccount(false));
    const QString message = QStringLiteral("Signed in successfully. You can start recording now.");
    EXPECT_EQ(presenter->shown, QStringList{message});
    EXPECT_EQ(statusLines.last(), message);
    EXPECT_EQ(a.presentedAuthSuccessMessage(), message);
    EXPECT_TRUE(logHas(QStringLiteral("Presenting auth success UI without forcing app activation.")));

    runTask(a.syncAccount(false));
    // The second pass neither shows the message again nor builds a new presenter.
    EXPECT_EQ(presenter->shown.size(), 1);
    EXPECT_EQ(presentersMade, 1);
    EXPECT_EQ(statusLines.last(), QString()); // a plain sync clears the status line

    // Dismissing hides the presenter and forgets the presented message.
    a.dismissAuthSuccessNotice();
    EXPECT_EQ(presenter->hidden, 1);
    EXPECT_FALSE(a.presentedAuthSuccessMessage());
}

} // namespace
