#pragma once

#include "foundation/AppConfiguration.h"
#include "model/ModelCollaborators.h"
#include "model/updates/AppUpdateAlertPresenting.h"
#include "model/updates/SupportEmailOpening.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

namespace kestrova {

// The support e-mail: a pre-filled draft with "app.log" attached, through the
// desktop's compose facility, else a mailto: draft without the attachment
// (and the log's folder shown so the user can attach it by hand). The outcome
// goes to the model's status line.
class SupportFlow : public QObject {
    Q_OBJECT
public:
    // Who the user is, as far as the account knows (empty: unknown).
    struct Identity {
        QString signedInEmail;
        QString authUserID;
        QString appUserID;
    };
    struct Dependencies {
        std::shared_ptr<SupportEmailOpening> emailOpener;
        std::function<SupportMailApplicationContext()> defaultMailApplicationProvider;
        std::shared_ptr<WorkspaceOpening> workspaceOpener;
        std::shared_ptr<FilePresenting> filePresenter;
        std::function<Identity()> identity;
        std::function<void(const QString&)> setStatusLine;
    };

    SupportFlow(AppConfiguration configuration, Dependencies dependencies, QObject* parent = nullptr);

    // "Contact support" in the tray panel ("tray"); starts the flow and returns.
    Q_INVOKABLE void openContactSupport(const QString& source) { contactSupport(source); }
    // The same, awaitable (the command line waits for the outcome).
    QCoro::Task<> contactSupport(QString source);

    QString logFilePath() const;
    // The log file, created with a placeholder line when nothing was logged
    // yet; empty when it cannot be prepared.
    QList<QUrl> supportLogAttachmentURLs() const;
    QString supportEmailBody(bool includeAttachmentLine) const;
    QString supportReferenceID() const;
    static QString supportAttachmentDiagnostics(const QList<QUrl>& attachments);
    void openSupportMailtoDraft(const QString& subject, const QString& body, bool attachedLogs);

private:
    Identity identity() const;

    AppConfiguration m_configuration;
    Dependencies m_deps;
};

} // namespace kestrova
