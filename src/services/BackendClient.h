/*
 * Declares the backend client, which implements BackendServing over the shared network manager
 * with a configuration fixed at construction. Each operation is a coroutine taking the caller's
 * access token and an optional cancellation handle, so the client keeps no session of its own.
 * Only the request time-out can change after construction, through setRequestTimeout.
 */
#pragma once

#include "foundation/AppConfiguration.h"
#include "services/BackendServing.h"

#include <QJsonObject>
#include <chrono>

// Only a pointer is held, so a forward declaration is enough here.
class QNetworkAccessManager;

namespace kestrova {

struct HttpResponse;

// The client of the backend functions under configuration.backendBaseURL.
// Holds no mutable state; several operations may run at once. The manager is
// the application's shared one and must outlive the client.
class BackendClient : public BackendServing {
public:
    BackendClient(AppConfiguration configuration, QNetworkAccessManager* session);

    // The default idempotency key is the null QUuid; makeCreateTranscriptionRequest decides what
    // reaches the request.
    QCoro::Task<TranscriptionRecord> createTranscription(QString accessToken, QUrl fileURL,
                                                         double audioDurationSeconds, QString sourceType,
                                                         SummaryMode summaryMode, bool summaryEnabled,
                                                         QUuid idempotencyKey = QUuid(),
                                                         TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<TranscriptionRecord> fetchTranscription(QString accessToken, QUuid id,
                                                        TaskHandle cancellation = TaskHandle()) override;
    // Sends the transcript with the optional title, description and speaker names, and returns the
    // decoded summary response.
    QCoro::Task<SummaryGenerationResponse> generateSummary(QString accessToken, QUuid transcriptionID,
                                                           QString transcriptText,
                                                           QList<TranscriptUtterance> utterances,
                                                           std::optional<QString> title,
                                                           std::optional<QString> description,
                                                           QMap<QString, QString> speakerNames,
                                                           TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<> acknowledgeTranscriptPersistence(QString accessToken, QUuid transcriptionID,
                                                   TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<> acknowledgeSummaryDelivery(QString accessToken, QUuid transcriptionID,
                                             TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<AppUserProfile> fetchAppUser(QString accessToken, TaskHandle cancellation = TaskHandle()) override;
    QCoro::Task<AppUserProfile> updateDefaultSummaryPrompt(QString accessToken, std::optional<QString> prompt,
                                                           TaskHandle cancellation = TaskHandle()) override;

    // The configuration is kept by value for the client's lifetime, so this reference stays valid
    // as long as the client does.
    const AppConfiguration& configuration() const { return m_configuration; }
    // Idle time-out of every request; 60 s unless a test shortens it.
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_requestTimeout = timeout; }

private:
    // Sends, validates (logging a refused answer) and returns the success body.
    QCoro::Task<QByteArray> perform(QByteArray method, QString path, QString accessToken,
                                    std::optional<QJsonObject> body, TaskHandle cancellation);

    AppConfiguration m_configuration;
    // Not owned: the client never deletes the manager.
    QNetworkAccessManager* m_session;
    // Applied to every transfer perform and createTranscription build.
    std::chrono::milliseconds m_requestTimeout;
};

} // namespace kestrova
