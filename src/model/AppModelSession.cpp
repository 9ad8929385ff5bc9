#include "model/AppModel.h"

#include <QPointer>

namespace kestrova {

// The account concern and the calls between it and the rest of the model.
void AppModel::wireAccount()
{
    AccountSession::Dependencies deps;
    deps.clock = m_deps.clock;
    deps.authSessionStore = m_deps.authSessionStore;
    deps.pendingExchangeStore = m_deps.pendingAuthSessionExchangeStore;
    deps.authClient = m_deps.authClient;
    deps.workspaceOpener = m_deps.workspaceOpener;
    deps.webBaseURL = m_configuration.webBaseURL;
    deps.authCallbackURL = m_configuration.authCallbackURL;
    if (auto service = m_deps.localService) {
        deps.ensureServiceAnswers = [service] { return service->ensureAnswering(); };
        wireLocalService();
    }
    m_account = new AccountSession(std::move(deps), this);
    m_summaryInstructions = new SummaryInstructions(m_account, m_deps.backendClient, cancellableSleep, this);
    AccountSync::Dependencies syncDeps;
    syncDeps.session = m_account;
    syncDeps.summaryInstructions = m_summaryInstructions;
    syncDeps.authClient = m_deps.authClient;
    syncDeps.backendClient = m_deps.backendClient;
    // The desktop interface's panel announces a sign-in; the built one is for
    // the app without it.
    if (auto panel = m_deps.authSuccessPresenter)
        syncDeps.makeAuthSuccessPresenter = [panel] { return panel; };
    else
        syncDeps.makeAuthSuccessPresenter = m_deps.makeAuthSuccessPresenter;
    syncDeps.currentStatusLine = [this] { return m_statusLine; };
    m_accountSync = new AccountSync(std::move(syncDeps), this);

    connect(m_account, &AccountSession::statusLineRequested, this, &AppModel::setStatusLine);
    connect(m_account, &AccountSession::authStateChanged, this, &AppModel::notifyDerived);
    connect(m_summaryInstructions, &SummaryInstructions::statusLineRequested, this, &AppModel::setStatusLine);
    connect(m_accountSync, &AccountSync::statusLineRequested, this, &AppModel::setStatusLine);
    // A committed sync: call detection and the reminder re-evaluate.
    connect(m_accountSync, &AccountSync::accountSyncCompleted, this, [this] {
        updateAudioMonitoring();
        m_reminders->evaluateReminder();
    });
    // Session ended for good: a running recording stops, call detection re-evaluates.
    connect(m_account, &AccountSession::reauthenticationRequired, this, [this](AppLogger::Category category) {
        m_summaryInstructions->clearSavedFeedback();
        updateAudioMonitoring();
        stopActiveRecordingAfterAuthorizationLossIfNeeded(category);
    });
    // Signed out: the floating prompt goes, call detection re-evaluates.
    connect(m_account, &AccountSession::signedOut, this, [this] {
        m_accountSync->dismissAuthSuccessNotice();
        m_summaryInstructions->resetForSignOut();
        setActionOverlayPrompt(std::nullopt);
        updateAudioMonitoring();
    });
    // After a browser sign-in: the account sync, then an upload pass.
    QPointer<AppModel> self(this);
    m_account->afterBrowserSignIn = [self]() -> QCoro::Task<> {
        if (!self)
            co_return;
        co_await self->syncAccount(false);
        if (self)
            co_await self->retryPendingUploads(false);
    };
}

// The local backend's start shows in the status line: while it starts, and
// why it could not.
void AppModel::wireLocalService()
{
    const QString starting = QStringLiteral("Starting the local %1 service…").arg(m_configuration.appDisplayName);
    const QString failed = QStringLiteral("The local %1 service could not start: ").arg(m_configuration.appDisplayName);
    QPointer<AppModel> self(this);
    m_deps.localService->onProgress = [self, starting, failed](LocalServiceStarting::Progress progress, const QString& reason) {
        if (!self)
            return;
        switch (progress) {
        case LocalServiceStarting::Progress::starting:
            self->setStatusLine(starting);
            break;
        case LocalServiceStarting::Progress::started:
            // Only the start's own line goes; anything said since stays.
            if (self->m_statusLine == starting)
                self->setStatusLine(QStringLiteral("Ready"));
            break;
        case LocalServiceStarting::Progress::failed:
            self->setStatusLine(failed + reason);
            break;
        }
    };
}

QCoro::Task<std::optional<QString>> AppModel::ensureLocalServiceAnswers()
{
    std::shared_ptr<LocalServiceStarting> service = m_deps.localService;
    if (!service)
        co_return std::nullopt;
    co_return co_await service->ensureAnswering();
}

} // namespace kestrova
