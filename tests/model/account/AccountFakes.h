/*
 * Test doubles and a fixture for account-session tests. `FakeAuthClient` and `FakeBackend` script
 * the auth service and the backend's profile calls: each call waits a few milliseconds, then
 * answers or rethrows a set exception. `HeldAnswers` can also keep an answer waiting until the
 * test releases it. `AccountSessionFixture` wires those fakes, an in-memory token store, a URL
 * recorder and a `ManualClock` into a new `AccountSession`, and gathers its status lines.
 * `manualClockSleeper` gives code a sleep that ends only when the test advances the manual clock.
 */
#pragma once

#include "common/TestSupport.h"
#include "foundation/Clock.h"
#include "foundation/SessionStores.h"
#include "model/ModelCollaborators.h"
#include "model/account/AccountSession.h"
#include "services/AuthRefreshFailure.h"
#include "services/BackendError.h"
#include "services/BackendServing.h"
#include "common/LogRecorder.h"
#include "services/SupabaseAuthServing.h"
#include "services/URLError.h"

#include <QCoro/QCoroTimer>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>

namespace kestrova::test {

// Keeps answers waiting while held, like a server that answers late; release()
// lets every waiting one through on the next event-loop turn.
class HeldAnswers {
public:
    // Counts the passes currently suspended on the timer, so a test can wait until callers have
    // piled up.
    int waiting = 0;
    // A single-shot timer set to a day, so any `pass()` made while held stays suspended until
    // `release()`.
    void hold() { m_timer->start(24 * 3600 * 1000); }
    void release()
    {
        // Restarting with 0 fires the timeout on the next event-loop turn and resumes every
        // suspended pass together. When nothing is held it does nothing.
        if (m_timer->isActive())
            m_timer->start(0);
    }
    QCoro::Task<> pass()
    {
        // When not held, a pass returns at once without touching `waiting`.
        if (!m_timer->isActive())
            co_return;
        ++waiting;
        co_await *m_timer;
        --waiting;
    }

private:
    // Built single-shot so one timeout releases the held passes and the timer then goes inactive,
    // and later passes go straight through.
    std::unique_ptr<QTimer> m_timer = [] {
        auto timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        return timer;
    }();
};

// Plays the auth service: each refresh waits one event-loop turn (so callers
// can pile up) and answers as scripted.
class FakeAuthClient : public SupabaseAuthServing {
public:
    int refreshCalls = 0;
    int exchangeCalls = 0;
    int userCalls = 0;
    std::exception_ptr refreshError;
    std::exception_ptr exchangeError;
    std::exception_ptr userError;
    // Each queued error is thrown by one call, in order, before `userError` is consulted.
    QList<std::exception_ptr> userErrors; // consumed first, one per call
    SessionTokens exchanged{QStringLiteral("exchanged-access"), QStringLiteral("exchanged-refresh"),
        QDateTime::fromSecsSinceEpoch(1767225600 + 3600, Qt::UTC), QStringLiteral("ana@example.com")};
    // When set, refreshed tokens expire one hour after this clock's time rather than the wall
    // clock's.
    std::shared_ptr<Clock> clock;
    QStringList exchangedCodes;
    SupabaseUser user{QUuid(QStringLiteral("{6f1c1f7e-0000-4000-8000-00000000000a}")), QStringLiteral("ana@example.com")};

    QCoro::Task<SessionTokens> exchangeCodeForSession(QString code, QString, TaskHandle) override
    {
        ++exchangeCalls;
        exchangedCodes << code;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (exchangeError)
            std::rethrow_exception(exchangeError);
        co_return SessionTokens(exchanged);
    }
    HeldAnswers refreshAnswers;
    QCoro::Task<SessionTokens> refreshSession(SessionTokens tokens, TaskHandle) override
    {
        // The call number is taken before any await, so refreshes issued together still get
        // distinct tokens in call order, for example `access-1` and `access-2`.
        const int n = ++refreshCalls;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Runs after the short sleep, so a held refresh has already counted in `refreshCalls` when
        // it starts waiting.
        co_await refreshAnswers.pass();
        if (refreshError)
            std::rethrow_exception(refreshError);
        co_return SessionTokens{QStringLiteral("access-%1").arg(n), QStringLiteral("refresh-%1").arg(n),
            (clock ? clock->now() : QDateTime::currentDateTimeUtc()).addSecs(3600), tokens.userEmail};
    }
    QCoro::Task<SupabaseUser> fetchUser(QString, TaskHandle) override
    {
        ++userCalls;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (!userErrors.isEmpty())
            std::rethrow_exception(userErrors.takeFirst());
        if (userError)
            std::rethrow_exception(userError);
        co_return SupabaseUser(user);
    }
};

class MemorySessionStore : public AuthSessionStoring {
public:
    std::optional<SessionTokens> tokens;
    bool failSave = false;
    bool failClear = false;
    std::optional<SessionTokens> load() override { return tokens; }
    void save(const SessionTokens& t) override
    {
        if (failSave)
            throw AppError(QStringLiteral("SecretService"), 5, QStringLiteral("The collection is locked"));
        tokens = t;
    }
    void clear() override
    {
        if (failClear)
            throw AppError(QStringLiteral("SecretService"), 5, QStringLiteral("The collection is locked"));
        tokens.reset();
    }
};

class OpenedAddresses : public WorkspaceOpening {
public:
    QList<QUrl> opened;
    void open(const QUrl& url) override { opened.append(url); }
};

template <typename E>
std::exception_ptr errorOf(E error)
{
    // Wraps any error value as an exception pointer, for the fakes' scripted error fields to
    // rethrow.
    return std::make_exception_ptr(std::move(error));
}

// One account session over fakes, a manual clock and a log recorder.
class AccountSessionFixture : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeAuthClient> auth = std::make_shared<FakeAuthClient>();
    std::shared_ptr<MemorySessionStore> store = std::make_shared<MemorySessionStore>();
    std::shared_ptr<InMemoryPendingAuthSessionExchangeStore> pending = std::make_shared<InMemoryPendingAuthSessionExchangeStore>();
    std::shared_ptr<OpenedAddresses> opener = std::make_shared<OpenedAddresses>();
    std::unique_ptr<AccountSession> session;
    LogRecorder log;
    QStringList statusLines;

    // Links the auth fake to the manual clock, so refreshed expiries move only when the test moves
    // the clock.
    void SetUp() override { auth->clock = clock; }

    AccountSession& makeSession(const QUrl& webBaseURL = QUrl(QStringLiteral("http://127.0.0.1:3000/")))
    {
        AccountSession::Dependencies deps;
        deps.clock = clock;
        deps.authSessionStore = store;
        deps.pendingExchangeStore = pending;
        deps.authClient = auth;
        deps.workspaceOpener = opener;
        deps.webBaseURL = webBaseURL;
        deps.authCallbackURL = QUrl(QStringLiteral("kestrova://auth/callback"));
        // Any earlier session is destroyed here; the connection then collects every status line of
        // the new one.
        session = std::make_unique<AccountSession>(std::move(deps));
        QObject::connect(session.get(), &AccountSession::statusLineRequested,
            [this](const QString& text) { statusLines << text; });
        return *session;
    }

    SessionTokens tokensExpiringIn(qint64 seconds, const QString& access = QStringLiteral("access-0"))
    {
        return SessionTokens{access, QStringLiteral("refresh-0"), clock->now().addSecs(seconds),
            QStringLiteral("ana@example.com")};
    }

    AccountSession& signedInSession(qint64 expiresIn = 3600)
    {
        // The stored tokens are seeded before the session exists, so `restoreSession` loads them
        // from the store.
        store->tokens = tokensExpiringIn(expiresIn);
        AccountSession& s = makeSession();
        s.restoreSession();
        return s;
    }

    // The callback the web site would send for the pending sign-in.
    QString callbackFor(const QString& state, const QString& code = QStringLiteral("one-time-code-123"),
        const QString& callbackID = QStringLiteral("cb-1"))
    {
        QUrl url(QStringLiteral("kestrova://auth/callback"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("code"), code);
        query.addQueryItem(QStringLiteral("state"), state);
        query.addQueryItem(QStringLiteral("email"), QStringLiteral("ana@example.com"));
        query.addQueryItem(QStringLiteral("callback_id"), callbackID);
        url.setQuery(query);
        // `FullyEncoded` percent-escapes the query values, as a callback arriving in a URL would
        // carry them.
        return url.toString(QUrl::FullyEncoded);
    }

    bool logHas(const QString& fragment) const { return !log.linesContaining(fragment).isEmpty(); }
};

} // namespace kestrova::test

namespace kestrova::test {

// Plays the backend's profile calls; everything else is out of scope here.
class FakeBackend : public BackendServing {
public:
    QString builtIn = QStringLiteral("Summarize the call in five bullet points.");
    std::optional<QString> custom;
    QList<std::optional<QString>> sentPrompts;
    QStringList tokensSeen;
    int fetchCalls = 0;
    std::exception_ptr fetchError;
    QList<std::exception_ptr> fetchErrors; // consumed first, one per call
    std::exception_ptr updateError;
    // Called synchronously inside `fetchAppUser` before its sleep, so it can change state while
    // that fetch is still in flight.
    std::function<void()> duringFetch;     // runs while the fetch is in flight

    AppUserProfile profile() const
    {
        AppUserProfile p;
        p.id = QUuid(QStringLiteral("{0a0b0c0d-0000-4000-8000-000000000001}"));
        p.builtInDefaultSummaryPrompt = builtIn;
        p.customDefaultSummaryPrompt = custom;
        return p;
    }
    QCoro::Task<AppUserProfile> fetchAppUser(QString token, TaskHandle) override
    {
        ++fetchCalls;
        // The count and the token are recorded before any scripted error, so failing calls are
        // counted too.
        tokensSeen << token;
        if (duringFetch)
            duringFetch();
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Queued errors are thrown one per call, in order, before the persistent `fetchError`.
        if (!fetchErrors.isEmpty())
            std::rethrow_exception(fetchErrors.takeFirst());
        if (fetchError)
            std::rethrow_exception(fetchError);
        co_return profile();
    }
    HeldAnswers updateAnswers;
    QCoro::Task<AppUserProfile> updateDefaultSummaryPrompt(QString token, std::optional<QString> prompt, TaskHandle) override
    {
        tokensSeen << token;
        sentPrompts << prompt;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_await updateAnswers.pass();
        if (updateError)
            std::rethrow_exception(updateError);
        // Stores the prompt trimmed, and clears it on nullopt, so later profiles show the saved
        // custom prompt.
        custom = prompt ? std::optional<QString>(prompt->trimmed()) : std::nullopt;
        co_return profile();
    }
    QCoro::Task<TranscriptionRecord> createTranscription(QString, QUrl, double, QString, SummaryMode, bool, QUuid, TaskHandle) override
    {
        // This override has no `co_await` or `co_return`, so it throws as soon as it is called,
        // before any task exists; the same holds for each unused call below.
        throw AppError(QStringLiteral("FakeBackend"), -1, QStringLiteral("not used"));
    }
    QCoro::Task<TranscriptionRecord> fetchTranscription(QString, QUuid, TaskHandle) override
    {
        throw AppError(QStringLiteral("FakeBackend"), -1, QStringLiteral("not used"));
    }
    QCoro::Task<SummaryGenerationResponse> generateSummary(QString, QUuid, QString, QList<TranscriptUtterance>,
        std::optional<QString>, std::optional<QString>, QMap<QString, QString>, TaskHandle) override
    {
        throw AppError(QStringLiteral("FakeBackend"), -1, QStringLiteral("not used"));
    }
    QCoro::Task<> acknowledgeTranscriptPersistence(QString, QUuid, TaskHandle) override
    {
        throw AppError(QStringLiteral("FakeBackend"), -1, QStringLiteral("not used"));
    }
    QCoro::Task<> acknowledgeSummaryDelivery(QString, QUuid, TaskHandle) override
    {
        throw AppError(QStringLiteral("FakeBackend"), -1, QStringLiteral("not used"));
    }
};

// Sleeps until the manual clock has moved on by the duration (polling it on the event loop).
inline std::function<QCoro::Task<bool>(std::chrono::milliseconds, TaskHandle)> manualClockSleeper(
    std::shared_ptr<ManualClock> clock)
{
    return [clock](std::chrono::milliseconds duration, TaskHandle handle) -> QCoro::Task<bool> {
        // The deadline is in manual uptime. For example, 30000 ms asked at uptime 1000 gives
        // 31000, and the loop ends only once the test advances the clock that far.
        const qint64 deadline = clock->uptimeMs() + duration.count();
        while (clock->uptimeMs() < deadline) {
            // Real 1 ms sleeps keep the event loop turning while waiting; a cancelled handle ends
            // the wait with false.
            if (!co_await cancellableSleep(std::chrono::milliseconds(1), handle))
                co_return false;
        }
        // Reaching the deadline still returns false if the handle was cancelled meanwhile.
        co_return !handle.isCancelled();
    };
}

} // namespace kestrova::test
