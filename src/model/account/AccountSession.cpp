/*
 * Holds the account's session tokens and auth state, restores them from a store, keeps them fresh
 * and runs the browser sign-in with PKCE. Callers that ask for a refresh while one is running for
 * the current refresh token await that same flight. A generation counter, bumped on every install
 * or clear, lets shouldApplyAuthorizedResult discard answers from an older session. Terminal
 * refresh failures and unrecoverable unauthorized responses move to reauthRequired and clear
 * stored and in-memory tokens. Sign-in runs from continueInBrowser to openSignInPage, which saves
 * a pending exchange, then handleAuthCallback checks the callback and completeBrowserSignIn
 * exchanges the code and stores the tokens.
 */
#include "model/account/AccountSession.h"

#include "foundation/AppError.h"
#include "foundation/ErrorDescription.h"
#include "foundation/DateFormatting.h"
#include "foundation/UsageReporting.h"
#include "services/AuthRefreshFailure.h"
#include "services/BackendError.h"
#include "services/BrowserLoginFlow.h"
#include "services/LocalServiceAddresses.h"

#include <QCoro/QCoroSignal>
#include <QPointer>
#include <cmath>

namespace kestrova {

namespace {

// Tokens that expire within two minutes are refreshed instead of reused, so a request does not go
// out with a token that lapses on the way.
constexpr qint64 kRefreshMarginSeconds = 120;
// A pending browser sign-in is accepted for fifteen minutes after openSignInPage created it.
// Callbacks that arrive later are rejected as expired.
constexpr qint64 kPendingExchangeLifetimeSeconds = 900;

const QString kSignInExpired = QStringLiteral("Sign-in expired. Continue in browser again.");
const QString kCallbackInvalid = QStringLiteral("Auth callback is invalid");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

AccountSession::AccountSession(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    // The clock and the pending-exchange store get defaults, so later code uses them without
    // checks. authSessionStore, authClient, workspaceOpener and ensureServiceAnswers stay optional
    // and are checked at each use.
    if (!m_deps.clock)
        m_deps.clock = Clock::system();
    if (!m_deps.pendingExchangeStore)
        m_deps.pendingExchangeStore = std::make_shared<InMemoryPendingAuthSessionExchangeStore>();
}

AccountSession::~AccountSession() = default;

// MARK: - Log text

QString AccountSession::sessionMetadataDescription(const std::optional<SessionTokens>& tokens) const
{
    if (!tokens)
        return QStringLiteral("session=nil");
    const QDateTime now = m_deps.clock->now();
    // The value is rounded to the nearest second and goes negative once the tokens have expired.
    // Example: 90.4 s left logs 90.
    const qint64 seconds = std::llround(now.msecsTo(tokens->expiresAt) / 1000.0);
    return QStringLiteral("expires_at=%1 seconds_until_expiry=%2 expired=%3")
        .arg(formatISO8601(tokens->expiresAt))
        .arg(seconds)
        .arg(boolText(now >= tokens->expiresAt));
}

QString AccountSession::refreshFailureLogDescription(std::exception_ptr error)
{
    // Rethrowing is how the exception's type is inspected. An AuthRefreshFailure is spelled out
    // with its status, code and body when present. Any other type, and a null pointer, fall
    // through to describeError.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const AuthRefreshFailure& failure) {
        QStringList parts{failure.message()};
        if (failure.statusCode())
            parts << QStringLiteral("status=%1").arg(*failure.statusCode());
        if (failure.errorCode() && !failure.errorCode()->isEmpty())
            parts << QStringLiteral("code=") + *failure.errorCode();
        if (failure.responseBody() && !failure.responseBody()->isEmpty())
            parts << QStringLiteral("body=") + *failure.responseBody();
        return parts.join(QLatin1Char(' '));
    } catch (...) {
    }
    return describeError(error);
}

// MARK: - Fields

void AccountSession::setAuthState(AuthState value)
{
    // Signals are emitted only on a real change, so listeners are not woken for repeated values.
    if (m_authState == value)
        return;
    m_authState = value;
    emit authStateChanged();
}

void AccountSession::setSignedInEmail(const QString& value)
{
    if (m_signedInEmail == value)
        return;
    m_signedInEmail = value;
    emit signedInEmailChanged();
}

void AccountSession::setUserIdentifiers(std::optional<QString> authUserID, std::optional<QString> appUserID)
{
    // The identifiers change silently; no signal exists for them.
    m_authUserID = std::move(authUserID);
    m_appUserID = std::move(appUserID);
}

void AccountSession::setInFlightFingerprint(std::optional<QString> fingerprint)
{
    // isCompletingSignIn is compared before and after, so the change signal is emitted only when
    // the new fingerprint changes that answer.
    const bool was = isCompletingSignIn();
    m_authCallbackInFlightFingerprint = std::move(fingerprint);
    if (was != isCompletingSignIn())
        emit isCompletingSignInChanged();
}

// MARK: - Restore, install, clear

void AccountSession::restoreSession()
{
    std::optional<SessionTokens> tokens;
    if (m_deps.authSessionStore)
        tokens = m_deps.authSessionStore->load();
    // Without a store or a stored session, the app ends fully signed out. clearSessionTokens still
    // runs, so the generation advances even when there were no tokens.
    if (!tokens) {
        clearSessionTokens();
        setAuthState(AuthState::signedOut);
        setSignedInEmail(QString());
        AppLogger::info(AppLogger::Category::Auth, QStringLiteral("No stored session found. App starts signed out."));
        return;
    }
    // Restored tokens are installed as signed in without checking expiry; the first
    // ensureValidSession refreshes them if they are near their end.
    installSessionTokens(*tokens, AuthState::signedIn);
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Restored session for %1.").arg(tokens->userEmail.value_or(QStringLiteral("unknown-email"))));
}

void AccountSession::installSessionTokens(const SessionTokens& tokens, std::optional<AuthState> authState)
{
    m_sessionTokens = tokens;
    // A fresh install ends the window in which sessionStillHolds would still accept a late refresh
    // of a token that reauth had ended.
    m_refreshTokenEndedByReauth.reset();
    // An install without an email keeps the email already shown.
    if (tokens.userEmail)
        setSignedInEmail(*tokens.userEmail);
    // Every install bumps the generation, including a refresh of the same account, so results of
    // requests made before it are discarded by shouldApplyAuthorizedResult.
    ++m_sessionGeneration;
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Installed session tokens. generation=%1 %2")
            .arg(m_sessionGeneration)
            .arg(sessionMetadataDescription(m_sessionTokens)));
    if (authState)
        setAuthState(*authState);
}

void AccountSession::clearSessionTokens()
{
    const std::optional<SessionTokens> previous = std::move(m_sessionTokens);
    // The previous tokens are kept only for the log line. Moving from an optional leaves it
    // engaged, hence the explicit reset.
    m_sessionTokens.reset();
    ++m_sessionGeneration;
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Cleared session tokens. generation=%1 previous=%2")
            .arg(m_sessionGeneration)
            .arg(sessionMetadataDescription(previous)));
}

std::optional<QString> AccountSession::clearStoredSession()
{
    // Returns the store's failure text, or nothing when the clear worked or there is no store. The
    // pending browser exchange is cleared in either case, and a failure there is only logged.
    std::optional<QString> failure;
    if (m_deps.authSessionStore) {
        try {
            m_deps.authSessionStore->clear();
        } catch (...) {
            failure = describeError(std::current_exception());
            AppLogger::error(AppLogger::Category::Auth, QStringLiteral("Cannot remove the stored session: ") + *failure);
        }
    }
    clearPendingExchange();
    return failure;
}

void AccountSession::clearPendingExchange()
{
    try {
        m_deps.pendingExchangeStore->clear();
    } catch (...) {
        AppLogger::warn(AppLogger::Category::Auth,
            QStringLiteral("Cannot remove the pending sign-in: ") + describeError(std::current_exception()));
    }
}

// MARK: - Keeping the session valid

QCoro::Task<std::optional<SessionTokens>> AccountSession::ensureValidSession(bool forceRefresh)
{
    // A signedIn state without tokens is turned into reauthRequired here, and the call yields
    // nothing.
    if (!ensureSessionInvariant(AppLogger::Category::Auth, QStringLiteral("ensureValidSession")))
        co_return std::nullopt;
    if (!m_sessionTokens) {
        AppLogger::warn(AppLogger::Category::Auth,
            QStringLiteral("Cannot provide an authorized session because no session tokens are stored."));
        co_return std::nullopt;
    }
    const QDateTime now = m_deps.clock->now();
    // Example: with expiry 300 s away and no force, 300000 ms exceeds the 120000 ms margin and the
    // current tokens are reused. At 100 s left a refresh starts.
    if (!forceRefresh && now.msecsTo(m_sessionTokens->expiresAt) > kRefreshMarginSeconds * 1000) {
        AppLogger::info(AppLogger::Category::Auth,
            QStringLiteral("Reusing current session without refresh. generation=%1 %2")
                .arg(m_sessionGeneration)
                .arg(sessionMetadataDescription(m_sessionTokens)));
        co_return std::optional<SessionTokens>(m_sessionTokens); // a copy: QCoro moves from what co_return names
    }

    // A refresh still running for an earlier session is not this session's to join.
    if (m_refreshFlight && m_refreshFlight->startedWithRefreshToken == m_sessionTokens->refreshToken) {
        AppLogger::info(AppLogger::Category::Auth,
            QStringLiteral("Awaiting in-flight session refresh. forceRefresh=%1 generation=%2 current=%3")
                .arg(boolText(forceRefresh))
                .arg(m_sessionGeneration)
                .arg(sessionMetadataDescription(m_sessionTokens)));
        // Joining callers install the flight's tokens themselves when they resume in
        // awaitRefreshFlight.
        co_return co_await awaitRefreshFlight(m_refreshFlight);
    }

    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Refreshing session. forceRefresh=%1 generation=%2 current=%3")
            .arg(boolText(forceRefresh))
            .arg(m_sessionGeneration)
            .arg(sessionMetadataDescription(m_sessionTokens)));
    // The new flight replaces any flight recorded for another refresh token. That older flight
    // still finishes and wakes its own waiters.
    auto flight = std::make_shared<SessionRefreshFlight>();
    flight->startedWithRefreshToken = m_sessionTokens->refreshToken;
    m_refreshFlight = flight;
    // The coroutine may resume after this object is destroyed. The QPointer and the local copies
    // of the tokens, client and store let it finish without touching members.
    QPointer<AccountSession> self(this);
    const SessionTokens current = *m_sessionTokens;
    auto authClient = m_deps.authClient;
    auto store = m_deps.authSessionStore;
    // The refresh rotates the refresh token, so a success counts only once the
    // new tokens are kept; a store failure is a failed refresh.
    try {
        if (!authClient)
            throw AppError(QStringLiteral("AccountSession"), -1, QStringLiteral("No authentication service configured"));
        SessionTokens refreshed = co_await authClient->refreshSession(current);
        // New tokens are saved and kept only if the session still has the refresh token the
        // request was made with. A throwing store lands in the catch and becomes the flight's
        // error.
        if (self && sessionStillHolds(current.refreshToken)) {
            if (store)
                store->save(refreshed);
            flight->tokens = std::move(refreshed);
        }
    } catch (...) {
        flight->error = std::current_exception();
    }
    // The answer belongs to the session the request was made for: after a
    // sign-out, or with another account signed in meanwhile, neither its tokens
    // nor its failure may touch what the session holds now.
    if (self && !sessionStillHolds(current.refreshToken)) {
        flight->tokens.reset();
        flight->error = std::make_exception_ptr(AppError(QStringLiteral("AccountSession"), -2,
            QStringLiteral("The session ended while it was being refreshed")));
    }
    flight->done = true;
    // With the object gone, waiters are still woken. Their own QPointer is null, so they return
    // nothing.
    if (!self) {
        emit flight->finished();
        co_return std::nullopt;
    }
    // Only this flight's own entry is cleared, so a newer flight started meanwhile stays joinable.
    if (m_refreshFlight == flight)
        m_refreshFlight.reset();
    std::optional<SessionTokens> result;
    if (flight->tokens) {
        // A success lifts reauthRequired back to signedIn; this is the case where reauth happened
        // while this refresh was running. Other states are kept.
        installSessionTokens(*flight->tokens,
            m_authState == AuthState::reauthRequired ? std::optional<AuthState>(AuthState::signedIn) : std::nullopt);
        AppLogger::info(AppLogger::Category::Auth, QStringLiteral("Session refreshed successfully."));
        result = flight->tokens;
    } else {
        // Only a failure the auth service marks terminal ends the session. Other failures keep the
        // tokens for a later attempt.
        invalidateSessionAfterRefreshFailure(flight->error);
        AppLogger::error(AppLogger::Category::Auth,
            QStringLiteral("Session refresh failed: ") + refreshFailureLogDescription(flight->error));
    }
    // Joined callers continue after the refresher has installed or failed.
    emit flight->finished();
    co_return result;
}

bool AccountSession::sessionStillHolds(const QString& refreshToken) const
{
    // With tokens present, the session holds only for the same refresh token. Without tokens it
    // holds only when reauth ended exactly this token, so a refresh that raced with reauth can
    // restore the account, while one that raced with sign-out or another sign-in cannot.
    if (m_sessionTokens)
        return m_sessionTokens->refreshToken == refreshToken;
    return m_authState == AuthState::reauthRequired && m_refreshTokenEndedByReauth == refreshToken;
}

QCoro::Task<std::optional<SessionTokens>> AccountSession::awaitRefreshFlight(std::shared_ptr<SessionRefreshFlight> flight)
{
    QPointer<AccountSession> self(this);
    // A flight that is already done will not emit again, so the wait is skipped. Otherwise the
    // finished signal resumes this waiter.
    if (!flight->done)
        co_await qCoro(flight.get(), &SessionRefreshFlight::finished);
    if (!self)
        co_return std::nullopt;
    if (flight->tokens) {
        // Each joined caller installs the flight's tokens again without changing the auth state,
        // and each install advances the generation.
        installSessionTokens(*flight->tokens);
        co_return std::optional<SessionTokens>(flight->tokens);
    }
    // Waiters apply the same failure handling as the refresher.
    invalidateSessionAfterRefreshFailure(flight->error);
    AppLogger::error(AppLogger::Category::Auth,
        QStringLiteral("Session refresh failed: ") + refreshFailureLogDescription(flight->error));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AccountSession::accessTokenForAuthorizedRequest()
{
    const auto tokens = co_await ensureValidSession(false);
    if (!tokens)
        co_return std::nullopt;
    // A copy of the token string is returned, following the co_return rule noted in
    // ensureValidSession.
    co_return QString(tokens->accessToken);
}

void AccountSession::invalidateSessionAfterRefreshFailure(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const AuthRefreshFailure& failure) {
        // Only a failure marked terminal moves to reauthRequired.
        if (failure.isTerminal())
            transitionToReauthRequired(AppLogger::Category::Auth);
    } catch (...) {
        // Transport, transient and store failures keep the session for a later attempt.
    }
}

QCoro::Task<bool> AccountSession::attemptSilentSessionRecovery(std::exception_ptr error, AppLogger::Category category,
    const QString& context)
{
    // Only an unauthorized backend error is worth recovering. Anything else returns false at once,
    // so the caller reports its own error.
    if (!isUnauthorizedBackendError(error))
        co_return false;
    AppLogger::warn(category,
        context
            + QStringLiteral(" received an unauthorized response. Attempting silent session recovery. generation=%1 current=%2")
                  .arg(m_sessionGeneration)
                  .arg(sessionMetadataDescription(m_sessionTokens)));
    QPointer<AccountSession> self(this);
    // The refresh is forced because the access token was just rejected, even though it may look
    // unexpired.
    const auto tokens = co_await ensureValidSession(true);
    if (!self)
        co_return false;
    if (!tokens) {
        AppLogger::error(category, context + QStringLiteral(" could not recover a valid session after unauthorized response."));
        // A non-terminal refresh failure leaves the state signedIn. An unauthorized answer that
        // cannot be refreshed away ends the session here; other states are left as they are.
        if (m_authState == AuthState::signedIn)
            transitionToReauthRequired(category);
        co_return false;
    }
    AppLogger::info(category, context + QStringLiteral(" silently recovered the session and will retry once."));
    // true tells the caller to retry its request once with the recovered session.
    co_return true;
}

bool AccountSession::shouldApplyAuthorizedResult(const QString& accessToken, quint64 requestGeneration,
    AppLogger::Category category, const QString& context)
{
    const QString untouched = QStringLiteral(" Local pending uploads and saved recordings remain untouched.");
    // A result applies only if three things hold: the generation is the same, a session still
    // exists, and the access token used is still current. Any mismatch means the answer belongs to
    // an older session.
    if (requestGeneration != m_sessionGeneration) {
        AppLogger::warn(category,
            QStringLiteral("Discarding stale %1 result before state commit because the session generation changed from %2 to %3.")
                    .arg(context)
                    .arg(requestGeneration)
                    .arg(m_sessionGeneration)
                + untouched);
        return false;
    }
    if (!m_sessionTokens) {
        AppLogger::warn(category,
            QStringLiteral("Discarding stale %1 result before state commit because the session is no longer available.")
                    .arg(context)
                + untouched);
        // A missing session may mean signedIn without tokens, and this repairs that state before
        // returning.
        ensureSessionInvariant(category, context);
        return false;
    }
    if (m_sessionTokens->accessToken != accessToken) {
        AppLogger::warn(category,
            QStringLiteral("Discarding stale %1 result before state commit because a newer access token replaced the one used for this request.")
                    .arg(context)
                + untouched);
        return false;
    }
    return true;
}

bool AccountSession::ensureSessionInvariant(AppLogger::Category category, const QString& context)
{
    // Every state other than signedIn is consistent with or without tokens. Only signedIn without
    // tokens counts as broken.
    if (m_authState != AuthState::signedIn || m_sessionTokens)
        return true;
    AppLogger::error(category,
        QStringLiteral("Invalid auth state detected in %1: signedIn without session tokens. Escalating to reauthentication.")
            .arg(context));
    transitionToReauthRequired(category);
    return false;
}

void AccountSession::transitionToReauthRequired(AppLogger::Category category)
{
    // A refresh still in flight for this session may bring it back.
    m_refreshTokenEndedByReauth = m_sessionTokens ? std::optional<QString>(m_sessionTokens->refreshToken) : std::nullopt;
    // The stored session and the pending exchange are cleared before the in-memory tokens, so a
    // restart finds no session to restore.
    clearStoredSession();
    clearSessionTokens();
    setAuthState(AuthState::reauthRequired);
    // The flag that a completed browser sign-in sets is dropped together with the session.
    shouldPresentAuthSuccessAfterSync = false;
    emit statusLineRequested(QStringLiteral("Session expired. Sign in again."));
    emit reauthenticationRequired(category);
    AppLogger::warn(category,
        QStringLiteral("Cleared persisted session after authorization failure and switched to reauth-required state."));
}

void AccountSession::signOut()
{
    AppLogger::info(AppLogger::Category::Auth, QStringLiteral("Signing out current user."));
    // The sign-out event is sent before the reporting user is cleared.
    UsageReporting::shared()->event(QStringLiteral("user_signed_out"), {});
    UsageReporting::shared()->clearUser();
    // A store failure does not stop the sign-out. The in-memory session is dropped anyway, and the
    // failure text goes into the status line.
    const std::optional<QString> kept = clearStoredSession();
    clearSessionTokens();
    // Unlike reauth, sign-out forgets the ended refresh token, so a refresh still in flight cannot
    // bring the session back.
    m_refreshTokenEndedByReauth.reset();
    m_authUserID.reset();
    m_appUserID.reset();
    setSignedInEmail(QString());
    shouldPresentAuthSuccessAfterSync = false;
    setAuthState(AuthState::signedOut);
    emit statusLineRequested(kept ? QStringLiteral("Signed out, but the saved session could not be removed: ") + *kept
                                  : QStringLiteral("Signed out"));
    // Once the last callback's fingerprint is forgotten, a later callback is no longer turned away
    // as a duplicate of it.
    m_lastProcessedAuthCallbackFingerprint.reset();
    emit signedOut();
}

// MARK: - Browser sign-in

QUrl AccountSession::continueInBrowser()
{
    // Without a reachability check the page opens now and its URL is returned. With one, the check
    // runs in the coroutine and this returns an empty URL right away.
    if (!m_deps.ensureServiceAnswers)
        return openSignInPage();
    continueInBrowserWhenServiceAnswers();
    return {};
}

QCoro::Task<QUrl> AccountSession::continueInBrowserWhenServiceAnswers()
{
    if (m_deps.ensureServiceAnswers) {
        QPointer<AccountSession> self(this);
        const auto ensure = m_deps.ensureServiceAnswers;
        // The function object is copied before the await, so the call does not depend on m_deps if
        // this object is destroyed meanwhile.
        const std::optional<QString> failure = co_await ensure();
        // The failure is already the status line; no browser on an address where nothing answers.
        if (!self || failure)
            co_return QUrl();
    }
    co_return openSignInPage();
}

QUrl AccountSession::openSignInPage()
{
    // The page receives the sign-in's state and challenge: never from another user's program.
    const QUrl webBaseURL = LocalServiceAddresses::resolved(m_deps.webBaseURL);
    // If the web address is held by another user's listener, sign-in stops before any state or
    // challenge is created.
    if (const std::optional<QString> foreign = LocalServiceAddresses::foreignListener(webBaseURL)) {
        emit statusLineRequested(QStringLiteral("Cannot start sign-in: ") + *foreign);
        AppLogger::error(AppLogger::Category::Auth, QStringLiteral("Cannot start sign-in: ") + *foreign);
        return {};
    }
    PendingAuthSessionExchange exchange;
    try {
        exchange.createdAt = m_deps.clock->now();
        // If the random source fails, an AppError is thrown, and no exchange is saved and no page
        // is opened.
        exchange.codeVerifier = PKCE::randomBase64URL(32, m_deps.randomSource);
        exchange.state = PKCE::randomBase64URL(32, m_deps.randomSource);
    } catch (const AppError& error) {
        // Never start with predictable values.
        emit statusLineRequested(QStringLiteral("Cannot start sign-in: ") + error.description());
        AppLogger::error(AppLogger::Category::Auth, QStringLiteral("Cannot start sign-in: ") + error.description());
        return {};
    }
    try {
        // The exchange must be saved before the browser opens, because handleAuthCallback loads it
        // to check the state and supply the verifier.
        m_deps.pendingExchangeStore->save(exchange);
    } catch (const std::exception&) {
        const QString description = describeError(std::current_exception());
        emit statusLineRequested(QStringLiteral("Cannot start sign-in: ") + description);
        AppLogger::error(AppLogger::Category::Auth, QStringLiteral("Failed to persist pending PKCE exchange: ") + description);
        return {};
    }
    // The state becomes authPending only once the exchange is saved.
    setAuthState(AuthState::authPending);
    emit statusLineRequested(QStringLiteral("Finish sign-in in your browser."));
    const QUrl url = BrowserLoginFlow::loginURL(webBaseURL, m_deps.authCallbackURL, exchange);
    AppLogger::info(AppLogger::Category::Auth, QStringLiteral("Opening browser auth flow: ") + url.toString(QUrl::FullyEncoded));
    UsageReporting::shared()->event(QStringLiteral("auth_browser_opened"), {});
    // Without an opener, the URL is only returned to the caller.
    if (m_deps.workspaceOpener)
        m_deps.workspaceOpener->open(url);
    return url;
}

AuthCallbackOutcome AccountSession::handleAuthCallback(const QString& address)
{
    // The address is parsed against the configured callback URL; anything the parser rejects is
    // refused before any state changes.
    const auto payload = AuthCallbackParser::parse(address, m_deps.authCallbackURL);
    if (!payload) {
        emit statusLineRequested(kCallbackInvalid);
        AppLogger::warn(AppLogger::Category::Auth,
            QStringLiteral("Received invalid auth callback: ") + AuthCallbackParser::redactedDescription(address));
        return {false, kCallbackInvalid};
    }
    const QString fingerprint = payload->fingerprint();
    // A callback that already completed, or the one still being exchanged, is refused without
    // touching the pending exchange, so a repeated address cannot start a second exchange.
    if (fingerprint == m_lastProcessedAuthCallbackFingerprint || fingerprint == m_authCallbackInFlightFingerprint) {
        AppLogger::info(AppLogger::Category::Auth,
            QStringLiteral("Ignoring duplicate auth callback ") + payload->logIdentifier());
        return {false, QStringLiteral("This sign-in address was already used.")};
    }
    // Nothing is pending when no sign-in was started or its exchange has already been cleared.
    const auto exchange = m_deps.pendingExchangeStore->load();
    if (!exchange) {
        emit statusLineRequested(kSignInExpired);
        AppLogger::warn(AppLogger::Category::Auth,
            QStringLiteral("Missing pending PKCE exchange for auth callback ") + payload->logIdentifier());
        return {false, kSignInExpired};
    }
    // Example: an exchange created 16 minutes ago gives 960000 ms, over the 900000 ms limit, so it
    // is cleared and the user must start again.
    if (exchange->createdAt.msecsTo(m_deps.clock->now()) > kPendingExchangeLifetimeSeconds * 1000) {
        clearPendingExchange();
        emit statusLineRequested(kSignInExpired);
        AppLogger::warn(AppLogger::Category::Auth,
            QStringLiteral("Discarded expired pending PKCE exchange for auth callback ") + payload->logIdentifier());
        return {false, kSignInExpired};
    }
    // A state that does not match means the callback is not for this sign-in. The pending exchange
    // is cleared, so the user must start again.
    if (payload->state != exchange->state) {
        clearPendingExchange();
        emit statusLineRequested(kCallbackInvalid);
        AppLogger::warn(AppLogger::Category::Auth,
            QStringLiteral("Rejected auth callback because PKCE state did not match the stored transaction."));
        return {false, kCallbackInvalid};
    }
    setAuthState(AuthState::authPending);
    const QString signingIn = QStringLiteral("Signing in…");
    emit statusLineRequested(signingIn);
    // The fingerprint stays in flight until completeBrowserSignIn finishes, and while it does, the
    // duplicate check above turns repeats away.
    setInFlightFingerprint(fingerprint);
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Exchanging PKCE auth code for auth callback ") + payload->logIdentifier() + QStringLiteral("."));
    // The exchange goes on in the coroutine; the returned outcome only reports that it started.
    completeBrowserSignIn(*payload, *exchange, fingerprint);
    return {true, signingIn};
}

// The parameters are taken by value because the coroutine runs on after handleAuthCallback
// returns, and references to the caller's values would dangle.
QCoro::Task<> AccountSession::completeBrowserSignIn(AuthCallbackPayload payload, PendingAuthSessionExchange exchange,
    QString fingerprint)
{
    QPointer<AccountSession> self(this);
    SessionTokens tokens;
    std::exception_ptr failure;
    try {
        if (!m_deps.authClient)
            throw AppError(QStringLiteral("AccountSession"), -1, QStringLiteral("No authentication service configured"));
        tokens = co_await m_deps.authClient->exchangeCodeForSession(payload.code, exchange.codeVerifier);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // After a failed exchange the pending exchange is kept and the fingerprint is released, so the
    // same callback can be tried again while it is still valid.
    if (failure) {
        setAuthState(AuthState::signedOut);
        emit statusLineRequested(kSignInExpired);
        AppLogger::error(AppLogger::Category::Auth, QStringLiteral("Failed to exchange auth callback code: ") + describeError(failure));
        setInFlightFingerprint(std::nullopt);
        emit browserSignInFinished(false);
        co_return;
    }

    // After a successful exchange the verifier has been used up, so the pending exchange is
    // cleared before the tokens are stored.
    clearPendingExchange();
    try {
        if (m_deps.authSessionStore)
            m_deps.authSessionStore->save(tokens);
    } catch (const std::exception&) {
        const QString description = describeError(std::current_exception());
        setAuthState(AuthState::signedOut);
        emit statusLineRequested(QStringLiteral("Cannot store session: ") + description);
        AppLogger::error(AppLogger::Category::Auth, QStringLiteral("Failed to persist auth session: ") + description);
        setInFlightFingerprint(std::nullopt);
        emit browserSignInFinished(false);
        co_return;
    }

    // Tokens are installed only after the store has accepted them, so with a store configured this
    // path never signs in without a saved session.
    installSessionTokens(tokens, AuthState::signedIn);
    // The callback's email is used only when the tokens brought none.
    if (m_signedInEmail.isEmpty() && payload.email)
        setSignedInEmail(*payload.email);
    shouldPresentAuthSuccessAfterSync = true;
    // The callback is recorded as processed only here, so a callback that failed earlier was never
    // marked as used.
    m_lastProcessedAuthCallbackFingerprint = fingerprint;
    AppLogger::info(AppLogger::Category::Auth,
        QStringLiteral("Stored exchanged auth session for %1.")
            .arg(tokens.userEmail.value_or(payload.email.value_or(QStringLiteral("unknown-email")))));

    if (afterBrowserSignIn) {
        auto next = afterBrowserSignIn;
        // The follow-up is awaited from a copy, and the fingerprint stays in flight until it
        // completes.
        co_await next();
        // If this object was destroyed during the follow-up, the coroutine returns without
        // touching state or emitting signals.
        if (!self)
            co_return;
    }
    setInFlightFingerprint(std::nullopt);
    emit browserSignInFinished(true);
}

} // namespace kestrova
