#pragma once

#include "model/ModelCollaborators.h"
#include "model/account/AccountSession.h"
#include "model/account/SummaryInstructions.h"
#include "services/BackendServing.h"
#include "services/SupabaseAuthServing.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// Lets callers that joined a running sync wait for its loop to end.
class AccountSyncLoop : public QObject {
    Q_OBJECT
public:
    bool done = false;
signals:
    void finished();
};

// Refreshes what the model knows about the signed-in account (the auth
// service's user, the backend's profile and summary instructions), confirms the
// session works, announces a just-completed sign-in, and ends the session when
// the services refuse it. One loop at a time; requests during a pass join it or
// queue one more pass.
class AccountSync : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isSyncingAccount READ isSyncingAccount NOTIFY isSyncingAccountChanged)
    Q_PROPERTY(QString presentedAuthSuccessMessage READ presentedAuthSuccessMessageText NOTIFY presentedAuthSuccessMessageChanged)

public:
    struct Dependencies {
        AccountSession* session = nullptr;
        SummaryInstructions* summaryInstructions = nullptr;
        std::shared_ptr<SupabaseAuthServing> authClient;
        std::shared_ptr<BackendServing> backendClient;
        // Builds the sign-in announcement's presenter the first time it is needed.
        std::function<std::shared_ptr<AuthSuccessPresenting>()> makeAuthSuccessPresenter;
        // The model's current status line (the dismissal clears it only if it still shows the announcement).
        std::function<QString()> currentStatusLine;
    };

    explicit AccountSync(Dependencies dependencies, QObject* parent = nullptr);

    bool isSyncingAccount() const { return m_isSyncingAccount; }
    const std::optional<QString>& presentedAuthSuccessMessage() const { return m_presentedAuthSuccessMessage; }
    QString presentedAuthSuccessMessageText() const { return m_presentedAuthSuccessMessage.value_or(QString()); }

    // Returns when the sync it started or joined has finished.
    QCoro::Task<> syncAccount(bool forceRefresh);
    QString authSuccessMessage() const;
    std::shared_ptr<AuthSuccessPresenting> authSuccessPresenterForDisplay();
    Q_INVOKABLE void dismissAuthSuccessNotice();

    // Passes started so far (a counter, for logs and tests).
    int startedPassCount() const { return m_nextAccountSyncID; }

signals:
    void isSyncingAccountChanged();
    void presentedAuthSuccessMessageChanged();
    void statusLineRequested(const QString& text);
    // A pass committed; call detection and the reminder re-evaluate.
    void accountSyncCompleted();

private:
    QCoro::Task<> runLoop(bool forceRefresh, std::shared_ptr<AccountSyncLoop> loop);
    QCoro::Task<> performAccountSync(bool forceRefresh);
    void setIsSyncingAccount(bool value);
    void setPresentedAuthSuccessMessage(std::optional<QString> value);

    Dependencies m_deps;
    bool m_isSyncingAccount = false;
    std::shared_ptr<AccountSyncLoop> m_accountSyncTask;
    int m_nextAccountSyncID = 0;
    std::optional<int> m_activeAccountSyncID;
    std::optional<quint64> m_activeAccountSyncGeneration;
    bool m_activeAccountSyncForceRefresh = false;
    bool m_queuedAccountSync = false;
    bool m_queuedForcedAccountSync = false;
    std::optional<QString> m_presentedAuthSuccessMessage;
    std::shared_ptr<AuthSuccessPresenting> m_authSuccessPresenter;
};

} // namespace kestrova
