/*
 * Keeps what the model knows about the signed-in account current by running sync passes through
 * one shared loop. syncAccount either starts a loop through runLoop or joins the running one, and
 * in both cases waits for that AccountSyncLoop to signal finished. runLoop repeats
 * performAccountSync for as long as a request queued another pass during the previous one. Each
 * pass gets valid tokens from the AccountSession, fetches the auth user and then the backend
 * profile, and retries once after a silent recovery. It commits the results only if the session
 * confirms they still belong to the current tokens and generation. The sign-in announcement's
 * presenter is built lazily, and dismissing the announcement clears the status line only while
 * that line still shows it.
 */
#include "model/account/AccountSync.h"

#include "foundation/AppError.h"
#include "foundation/ErrorDescription.h"
#include "foundation/AppLogger.h"
#include "foundation/DateFormatting.h"
#include "foundation/UsageReporting.h"
#include "services/BackendError.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

namespace kestrova {

namespace {

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

AccountSync::AccountSync(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
}

void AccountSync::setIsSyncingAccount(bool value)
{
    // Returning early on an unchanged value keeps isSyncingAccountChanged from firing, so bindings
    // re-evaluate only on a real change.
    if (m_isSyncingAccount == value)
        return;
    m_isSyncingAccount = value;
    emit isSyncingAccountChanged();
}

void AccountSync::setPresentedAuthSuccessMessage(std::optional<QString> value)
{
    if (m_presentedAuthSuccessMessage == value)
        return;
    m_presentedAuthSuccessMessage = std::move(value);
    emit presentedAuthSuccessMessageChanged();
}

QString AccountSync::authSuccessMessage() const
{
    return QStringLiteral("Signed in successfully. You can start recording now.");
}

std::shared_ptr<AuthSuccessPresenting> AccountSync::authSuccessPresenterForDisplay()
{
    // Falls back to a no-op presenter when there is no factory or it returns null. Callers can
    // then call show or hide on the result without checking it.
    if (m_authSuccessPresenter)
        return m_authSuccessPresenter;
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Creating auth success presenter lazily."));
    m_authSuccessPresenter = m_deps.makeAuthSuccessPresenter ? m_deps.makeAuthSuccessPresenter() : nullptr;
    if (!m_authSuccessPresenter)
        m_authSuccessPresenter = std::make_shared<NoopAuthSuccessPresenter>();
    AppLogger::info(AppLogger::Category::Ui, QStringLiteral("Auth success presenter created."));
    return m_authSuccessPresenter;
}

void AccountSync::dismissAuthSuccessNotice()
{
    if (m_authSuccessPresenter)
        m_authSuccessPresenter->hide();
    // Without a currentStatusLine dependency the status line is left as is. A newer status written
    // by another flow is also kept, because the line is cleared only when it still equals the
    // announcement.
    if (m_presentedAuthSuccessMessage && m_deps.currentStatusLine
        && m_deps.currentStatusLine() == *m_presentedAuthSuccessMessage)
        emit statusLineRequested(QString());
    setPresentedAuthSuccessMessage(std::nullopt);
}

QCoro::Task<> AccountSync::syncAccount(bool forceRefresh)
{
    QPointer<AccountSync> self(this);
    std::shared_ptr<AccountSyncLoop> loop = m_accountSyncTask;
    if (loop) {
        // While a loop runs, a forced request queues a forced pass unless the active pass is
        // already forced. Otherwise a plain pass is queued only when the active pass began under
        // another session generation. Example: the active pass began at generation 3 and the
        // session is now at 4, so one more pass is queued. At generation 3 with no force, the
        // request just joins.
        if (forceRefresh && !m_activeAccountSyncForceRefresh)
            m_queuedForcedAccountSync = true;
        else if (!m_activeAccountSyncGeneration || *m_activeAccountSyncGeneration != m_deps.session->sessionGeneration())
            m_queuedAccountSync = true;
        AppLogger::info(AppLogger::Category::Auth,
            QStringLiteral("Joining in-flight account sync. requestedForceRefresh=") + boolText(forceRefresh));
    } else {
        loop = std::make_shared<AccountSyncLoop>();
        m_accountSyncTask = loop;
        // runLoop is not awaited here. This caller, like any joiner, waits on the loop's finished
        // signal below.
        runLoop(forceRefresh, loop);
    }
    // A loop that already ended, for example a pass that skipped at once, has emitted finished
    // before this point. Waiting for the signal then would never resume.
    if (!loop->done)
        co_await qCoro(loop.get(), &AccountSyncLoop::finished);
}

QCoro::Task<> AccountSync::runLoop(bool forceRefresh, std::shared_ptr<AccountSyncLoop> loop)
{
    QPointer<AccountSync> self(this);
    bool force = forceRefresh;
    for (;;) {
        // The flags are cleared as each pass starts, so only requests arriving during this pass
        // can cause another one.
        m_queuedAccountSync = false;
        m_queuedForcedAccountSync = false;
        m_activeAccountSyncID = ++m_nextAccountSyncID;
        m_activeAccountSyncGeneration = m_deps.session->sessionGeneration();
        m_activeAccountSyncForceRefresh = force;
        co_await performAccountSync(force);
        // If the object is gone, its members are not touched. The loop is still marked done so
        // that joined callers resume.
        if (!self)
            break;
        if (m_queuedAccountSync || m_queuedForcedAccountSync) {
            // When both flags are set, the next pass is forced.
            force = m_queuedForcedAccountSync;
            continue;
        }
        // The loop state is reset only when nothing is queued, so the next syncAccount call starts
        // a fresh loop.
        m_accountSyncTask.reset();
        m_activeAccountSyncID.reset();
        m_activeAccountSyncGeneration.reset();
        m_activeAccountSyncForceRefresh = false;
        break;
    }
    loop->done = true;
    emit loop->finished();
}

QCoro::Task<> AccountSync::performAccountSync(bool forceRefresh)
{
    const AppLogger::Category auth = AppLogger::Category::Auth;
    QPointer<AccountSync> self(this);
    AccountSession* session = m_deps.session;
    AppLogger::info(auth, QStringLiteral("Starting account sync. forceRefresh=") + boolText(forceRefresh));
    // A model built without the account services (some tests, tools) has nothing to sync with.
    if (!m_deps.authClient || !m_deps.backendClient) {
        session->shouldPresentAuthSuccessAfterSync = false;
        AppLogger::info(auth, QStringLiteral("Account sync skipped because no account services are configured."));
        co_return;
    }

    if (!session->ensureSessionInvariant(auth, QStringLiteral("account sync start"))) {
        session->shouldPresentAuthSuccessAfterSync = false;
        co_return;
    }
    // Only this first call honours forceRefresh. The calls inside the retry loop below never force
    // a refresh.
    const auto initial = co_await session->ensureValidSession(forceRefresh);
    if (!self)
        co_return;
    if (!initial) {
        session->shouldPresentAuthSuccessAfterSync = false;
        switch (session->authState()) {
        case AuthState::reauthRequired:
            AppLogger::warn(auth, QStringLiteral("Account sync requires reauthentication because the session is no longer valid."));
            break;
        case AuthState::signedOut:
            AppLogger::warn(auth, QStringLiteral("Account sync failed because there is no stored session."));
            break;
        default:
            AppLogger::warn(auth, QStringLiteral("Account sync deferred because a fresh access token is temporarily unavailable."));
            break;
        }
        co_return;
    }

    setIsSyncingAccount(true);
    bool recovered = false;
    QString accessToken;
    quint64 requestGeneration = 0;
    SupabaseUser user;
    AppUserProfile profile;
    // The loop runs at most twice, and the second attempt happens only after one successful silent
    // recovery. Each attempt re-reads the tokens and the generation, so the check after the loop
    // compares against the request actually sent.
    for (;;) {
        const auto tokens = co_await session->ensureValidSession(false);
        if (!self)
            co_return;
        if (!tokens) {
            session->shouldPresentAuthSuccessAfterSync = false;
            setIsSyncingAccount(false);
            co_return;
        }
        accessToken = tokens->accessToken;
        requestGeneration = session->sessionGeneration();
        std::exception_ptr failure;
        try {
            AppLogger::info(auth, QStringLiteral("Account sync stage: fetchUser"));
            // The profile is fetched only if the user fetch succeeds. A failure in either call is
            // caught below and decides how the pass ends.
            user = co_await m_deps.authClient->fetchUser(accessToken);
            AppLogger::info(auth, QStringLiteral("Account sync stage completed: fetchUser userID=") + uuidString(user.id));
            AppLogger::info(auth, QStringLiteral("Account sync stage: fetchAppUser"));
            profile = co_await m_deps.backendClient->fetchAppUser(accessToken);
            AppLogger::info(auth, QStringLiteral("Account sync stage completed: fetchAppUser appUserID=") + uuidString(profile.id));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (!failure)
            break;
        // After a recovery that fails, or a second unauthorized reply, the session moves to
        // reauthRequired unless it is already there.
        if (isUnauthorizedBackendError(failure)) {
            if (!recovered) {
                const bool retry = co_await session->attemptSilentSessionRecovery(failure, auth, QStringLiteral("Account sync"));
                if (!self)
                    co_return;
                if (retry) {
                    recovered = true;
                    continue;
                }
            }
            session->shouldPresentAuthSuccessAfterSync = false;
            if (session->authState() != AuthState::reauthRequired) {
                session->transitionToReauthRequired(auth);
                AppLogger::warn(auth, QStringLiteral("Account sync received an unauthorized backend response."));
            }
            setIsSyncingAccount(false);
            co_return;
        }
        // Failures other than unauthorized are reported on the status line, in the usage event and
        // in the log. The session state is left unchanged.
        const QString description = describeError(failure);
        session->shouldPresentAuthSuccessAfterSync = false;
        emit statusLineRequested(QStringLiteral("Cannot sync account: ") + description);
        UsageReporting::shared()->event(QStringLiteral("account_sync_failed"), {{QStringLiteral("force_refresh"), forceRefresh}});
        AppLogger::error(auth, QStringLiteral("Account sync failed: ") + description);
        setIsSyncingAccount(false);
        co_return;
    }

    // A result fetched with a token or generation that is no longer current is dropped without
    // committing anything.
    if (!session->shouldApplyAuthorizedResult(accessToken, requestGeneration, auth, QStringLiteral("account sync"))) {
        session->shouldPresentAuthSuccessAfterSync = false;
        setIsSyncingAccount(false);
        co_return;
    }

    const QString authUserID = uuidString(user.id);
    const QString appUserID = uuidString(profile.id);
    session->setUserIdentifiers(authUserID, appUserID);
    QString email;
    // The email comes from the auth user, or else from the stored tokens, or else stays empty.
    if (user.email)
        email = *user.email;
    else if (session->sessionTokens() && session->sessionTokens()->userEmail)
        email = *session->sessionTokens()->userEmail;
    session->setSignedInEmail(email);
    if (m_deps.summaryInstructions)
        m_deps.summaryInstructions->applySummaryPromptProfile(profile);
    // Identifiers and email are set first, so anything reacting to the state change already sees
    // them.
    session->setAuthState(AuthState::signedIn);
    UsageReporting::shared()->identifyUser(authUserID, email);
    UsageReporting::shared()->event(QStringLiteral("account_sync_completed"), {});

    // The announcement shows only on the pass after a browser sign-in, and clearing the flag keeps
    // later passes from repeating it. Otherwise the status line is cleared.
    if (session->shouldPresentAuthSuccessAfterSync) {
        const QString message = authSuccessMessage();
        emit statusLineRequested(message);
        AppLogger::info(auth, QStringLiteral("Presenting auth success UI without forcing app activation."));
        authSuccessPresenterForDisplay()->show(message);
        setPresentedAuthSuccessMessage(message);
        session->shouldPresentAuthSuccessAfterSync = false;
    } else {
        emit statusLineRequested(QString());
    }

    AppLogger::info(auth, QStringLiteral("Account sync completed. authUserID=%1 appUserID=%2").arg(authUserID, appUserID));
    emit accountSyncCompleted();
    setIsSyncingAccount(false);
}

} // namespace kestrova
