#pragma once

#include "foundation/AppLogger.h"
#include "foundation/Clock.h"
#include "foundation/SessionRecords.h"
#include "foundation/SessionStores.h"
#include "model/AuthCallbackOutcome.h"
#include "model/AuthState.h"
#include "model/AuthorizedSessionProviding.h"
#include "model/ModelCollaborators.h"
#include "services/AuthCallback.h"
#include "services/PKCE.h"
#include "services/SupabaseAuthServing.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// One refresh request shared by every caller that needs new tokens while it runs.
class SessionRefreshFlight : public QObject {
    Q_OBJECT
public:
    bool done = false;
    QString startedWithRefreshToken; // the session it belongs to
    std::optional<SessionTokens> tokens;
    std::exception_ptr error;
signals:
    void finished();
};

// The signed-in session: tokens in memory and in the secret store, the visible
// sign-in state, the browser sign-in and its callback, refresh with one request
// in flight, silent recovery after a 401, the guard against results of an older
// session, and sign-out. Lives on the main thread.
class AccountSession : public QObject, public AuthorizedSessionProviding {
    Q_OBJECT
    Q_PROPERTY(kestrova::AuthState authState READ authState NOTIFY authStateChanged)
    Q_PROPERTY(QString authStateName READ authStateNameText NOTIFY authStateChanged)
    Q_PROPERTY(QString signedInEmail READ signedInEmail NOTIFY signedInEmailChanged)
    Q_PROPERTY(bool isCompletingSignIn READ isCompletingSignIn NOTIFY isCompletingSignInChanged)

public:
    struct Dependencies {
        std::shared_ptr<Clock> clock;
        std::shared_ptr<AuthSessionStoring> authSessionStore;
        std::shared_ptr<PendingAuthSessionExchangeStoring> pendingExchangeStore;
        std::shared_ptr<SupabaseAuthServing> authClient;
        std::shared_ptr<WorkspaceOpening> workspaceOpener;
        QUrl webBaseURL;
        QUrl authCallbackURL;
        PKCE::RandomSource randomSource = PKCE::systemRandomBytes;
        // Waits until the service behind the sign-in page answers (the local
        // backend this application starts); the reason when it cannot. None:
        // the service is someone else's and is not waited for.
        std::function<QCoro::Task<std::optional<QString>>()> ensureServiceAnswers;
    };

    explicit AccountSession(Dependencies dependencies, QObject* parent = nullptr);
    ~AccountSession() override;

    // AuthorizedSessionProviding
    AuthState authState() const override { return m_authState; }
    quint64 sessionGeneration() const override { return m_sessionGeneration; }
    bool ensureSessionInvariant(AppLogger::Category category, const QString& context) override;
    QCoro::Task<std::optional<QString>> accessTokenForAuthorizedRequest() override;
    QCoro::Task<bool> attemptSilentSessionRecovery(std::exception_ptr error, AppLogger::Category category,
        const QString& context) override;
    bool shouldApplyAuthorizedResult(const QString& accessToken, quint64 requestGeneration,
        AppLogger::Category category, const QString& context) override;
    void transitionToReauthRequired(AppLogger::Category category) override;

    QString authStateNameText() const { return authStateName(m_authState); }
    QString signedInEmail() const { return m_signedInEmail; }
    const std::optional<SessionTokens>& sessionTokens() const { return m_sessionTokens; }
    const std::optional<QString>& authUserID() const { return m_authUserID; }
    const std::optional<QString>& appUserID() const { return m_appUserID; }
    bool isCompletingSignIn() const { return m_authCallbackInFlightFingerprint.has_value(); }

    // Written by the account sync when it commits.
    void setAuthState(AuthState value);
    void setSignedInEmail(const QString& value);
    void setUserIdentifiers(std::optional<QString> authUserID, std::optional<QString> appUserID);
    // Set by a completed browser sign-in; the next account sync announces it.
    bool shouldPresentAuthSuccessAfterSync = false;

    void restoreSession();
    void installSessionTokens(const SessionTokens& tokens, std::optional<AuthState> authState = std::nullopt);
    void clearSessionTokens();
    // Tokens valid for more than two minutes, refreshed when needed; nothing when
    // none can be had now. Never throws.
    QCoro::Task<std::optional<SessionTokens>> ensureValidSession(bool forceRefresh);
    void invalidateSessionAfterRefreshFailure(std::exception_ptr error);
    Q_INVOKABLE void signOut();

    // Starts a browser sign-in and returns the sign-in page address it opened
    // (empty when the sign-in could not start). With a service to wait for, the
    // page opens once it answers and this returns nothing.
    Q_INVOKABLE QUrl continueInBrowser();
    // The same, finishing once the page is open (or the sign-in could not start).
    QCoro::Task<QUrl> continueInBrowserWhenServiceAnswers();
    // Checks a callback (the address as it was received) against the pending
    // sign-in; when it matches, the code exchange starts and runs on
    // (isCompletingSignIn() until it ends).
    AuthCallbackOutcome handleAuthCallback(const QString& address);

    // Run after a sign-in was stored: the account sync and an upload pass.
    std::function<QCoro::Task<>()> afterBrowserSignIn;

    QString sessionMetadataDescription(const std::optional<SessionTokens>& tokens) const;
    static QString refreshFailureLogDescription(std::exception_ptr error);

signals:
    void authStateChanged();
    void signedInEmailChanged();
    void isCompletingSignInChanged();
    // The one-line status every flow writes; the model shows it.
    void statusLineRequested(const QString& text);
    // The session ended for good; what depends on it (a running recording, the
    // call detection, the saved-instructions flag) reacts.
    void reauthenticationRequired(kestrova::AppLogger::Category category);
    // The user signed out; the model resets what belongs to the account.
    void signedOut();
    // A browser sign-in finished its exchange (successfully or not).
    void browserSignInFinished(bool signedIn);

private:
    QUrl openSignInPage();
    QCoro::Task<> completeBrowserSignIn(AuthCallbackPayload payload, PendingAuthSessionExchange exchange,
        QString fingerprint);
    QCoro::Task<std::optional<SessionTokens>> awaitRefreshFlight(std::shared_ptr<SessionRefreshFlight> flight);
    void setInFlightFingerprint(std::optional<QString> fingerprint);
    // The session a refresh was started for is still the one held: its refresh
    // token is current, or re-authentication ended that very session.
    bool sessionStillHolds(const QString& refreshToken) const;
    // Returns why the stored session could not be removed (it would be
    // restored at the next start); the failure is logged.
    std::optional<QString> clearStoredSession();
    // A pending sign-in left behind expires; its failure is only logged.
    void clearPendingExchange();

    Dependencies m_deps;
    AuthState m_authState = AuthState::signedOut;
    QString m_signedInEmail;
    std::optional<SessionTokens> m_sessionTokens;
    quint64 m_sessionGeneration = 0;
    std::shared_ptr<SessionRefreshFlight> m_refreshFlight;
    std::optional<QString> m_refreshTokenEndedByReauth;
    std::optional<QString> m_authUserID;
    std::optional<QString> m_appUserID;
    std::optional<QString> m_lastProcessedAuthCallbackFingerprint;
    std::optional<QString> m_authCallbackInFlightFingerprint;
};

} // namespace kestrova
