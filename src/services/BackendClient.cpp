/*
 * Implements the backend calls. Each JSON call goes through perform, which joins a path onto the
 * backend base URL, sets the bearer token, sends through sendHttpRequest with the client's idle
 * time-out and the caller's cancellation, validates the answer and returns its body for the record
 * type's fromJson. createTranscription skips perform because its body is an audio file streamed
 * from disk. Nothing changes after construction except the time-out, so calls can overlap.
 */
#include "services/BackendClient.h"

#include "foundation/AppError.h"
#include "foundation/DateFormatting.h"
#include "services/BackendHTTP.h"
#include "services/HttpTransfer.h"
#include "services/JsonFields.h"
#include "services/TranscriptionUpload.h"

#include <QFile>

namespace kestrova {

BackendClient::BackendClient(AppConfiguration configuration, QNetworkAccessManager* session)
    : m_configuration(std::move(configuration))
    , m_session(session)
    , m_requestTimeout(BackendHTTP::requestTimeout)
{
}

QCoro::Task<QByteArray> BackendClient::perform(QByteArray method, QString path, QString accessToken,
                                               std::optional<QJsonObject> body, TaskHandle cancellation)
{
    HttpTransfer transfer;
    transfer.request = QNetworkRequest(appendingPath(m_configuration.backendBaseURL, path));
    transfer.request.setRawHeader("authorization",
                                  checkedHeaderValue("authorization", QStringLiteral("Bearer ") + accessToken));
    // The content type is set only with a body, so the GET calls and the acknowledgement POSTs go
    // out without one.
    if (body) {
        transfer.request.setRawHeader("content-type", "application/json");
        transfer.body = BackendHTTP::encode(*body);
    }
    transfer.method = method;
    transfer.timeout = m_requestTimeout;
    transfer.cancellation = cancellation;
    // The URL is read before the transfer is moved into sendHttpRequest, because validate needs it
    // afterwards and the moved-from transfer can no longer supply it.
    const QUrl url = transfer.request.url();

    const HttpResponse response = co_await sendHttpRequest(m_session, std::move(transfer));
    // Returning past this line means validate accepted the answer, so the body handed back is a
    // success body.
    BackendHTTP::validate(url, method, response, true);
    co_return response.body;
}

QCoro::Task<TranscriptionRecord> BackendClient::createTranscription(QString accessToken, QUrl fileURL,
                                                                    double audioDurationSeconds, QString sourceType,
                                                                    SummaryMode summaryMode, bool summaryEnabled,
                                                                    QUuid idempotencyKey, TaskHandle cancellation)
{
    HttpTransfer transfer;
    transfer.request = makeCreateTranscriptionRequest(m_configuration.backendBaseURL, accessToken, fileURL,
                                                      audioDurationSeconds, sourceType, summaryMode, summaryEnabled,
                                                      idempotencyKey);
    // Streamed from disk: a recording of several hours never has to fit in memory.
    QFile file(fileURL.toLocalFile());
    // Checked before anything is sent. For a URL that is not a local file, the file is never
    // opened, so the thrown FileSystem error carries QFile's initial NoError code.
    if (!fileURL.isLocalFile() || !file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("FileSystem"), static_cast<int>(file.error()),
                       QStringLiteral("Cannot open the audio file %1: %2").arg(fileURL.toString(), file.errorString()));
    transfer.method = "POST";
    // The device points at the QFile in this coroutine's frame, which stays open until the
    // co_await returns, so it lives for the whole upload.
    transfer.bodyDevice = &file;
    transfer.timeout = m_requestTimeout;
    transfer.cancellation = cancellation;
    const QUrl url = transfer.request.url();

    const HttpResponse response = co_await sendHttpRequest(m_session, std::move(transfer));
    BackendHTTP::validate(url, "POST", response, true);
    co_return TranscriptionRecord::fromJson(JsonFields::parse(response.body));
}

QCoro::Task<TranscriptionRecord> BackendClient::fetchTranscription(QString accessToken, QUuid id,
                                                                   TaskHandle cancellation)
{
    // For example GET transcriptions/<uuid>, joined onto the base URL by appendingPath inside
    // perform.
    const QByteArray body = co_await perform("GET", QStringLiteral("transcriptions/") + uuidString(id), accessToken,
                                             std::nullopt, cancellation);
    co_return TranscriptionRecord::fromJson(JsonFields::parse(body));
}

QCoro::Task<SummaryGenerationResponse>
BackendClient::generateSummary(QString accessToken, QUuid transcriptionID, QString transcriptText,
                               QList<TranscriptUtterance> utterances, std::optional<QString> title,
                               std::optional<QString> description, QMap<QString, QString> speakerNames,
                               TaskHandle cancellation)
{
    // The arguments are moved into the request, whose toJson becomes the body perform sends.
    const SummaryGenerationRequest request{std::move(transcriptText), std::move(utterances), std::move(title),
                                           std::move(description), std::move(speakerNames)};
    const QByteArray body = co_await perform("POST", QStringLiteral("transcriptions/%1/summary").arg(uuidString(transcriptionID)),
                                             accessToken, request.toJson(), cancellation);
    co_return SummaryGenerationResponse::fromJson(JsonFields::parse(body));
}

QCoro::Task<> BackendClient::acknowledgeTranscriptPersistence(QString accessToken, QUuid transcriptionID,
                                                              TaskHandle cancellation)
{
    // Only the outcome matters: the success body is discarded, so any accepted answer completes
    // the acknowledgement.
    co_await perform("POST", QStringLiteral("transcriptions/%1/transcript/ack").arg(uuidString(transcriptionID)),
                     accessToken, std::nullopt, cancellation);
}

QCoro::Task<> BackendClient::acknowledgeSummaryDelivery(QString accessToken, QUuid transcriptionID,
                                                        TaskHandle cancellation)
{
    co_await perform("POST", QStringLiteral("transcriptions/%1/summary/ack").arg(uuidString(transcriptionID)),
                     accessToken, std::nullopt, cancellation);
}

QCoro::Task<AppUserProfile> BackendClient::fetchAppUser(QString accessToken, TaskHandle cancellation)
{
    const QByteArray body = co_await perform("GET", QStringLiteral("app-user"), accessToken, std::nullopt, cancellation);
    co_return AppUserProfile::fromJson(JsonFields::parse(body));
}

QCoro::Task<AppUserProfile> BackendClient::updateDefaultSummaryPrompt(QString accessToken,
                                                                      std::optional<QString> prompt,
                                                                      TaskHandle cancellation)
{
    // null resets the user to the built-in prompt; a blank prompt is sent as "".
    const QJsonValue value = prompt ? QJsonValue(prompt->trimmed()) : QJsonValue(QJsonValue::Null);
    // Surrounding whitespace is trimmed before sending: "  Summarize " goes out as "Summarize".
    QJsonObject request;
    request.insert(QStringLiteral("customSummaryPrompt"), value);
    // The PATCH answer is the updated profile, decoded the same way as fetchAppUser's.
    const QByteArray body = co_await perform("PATCH", QStringLiteral("app-user"), accessToken, request, cancellation);
    co_return AppUserProfile::fromJson(JsonFields::parse(body));
}

} // namespace kestrova
