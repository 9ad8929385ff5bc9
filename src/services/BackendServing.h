#pragma once

#include "foundation/TaskHandle.h"
#include "services/BackendRecords.h"

#include <QCoro/QCoroTask>
#include <QUrl>

namespace kestrova {

// The backend functions the application uses. Every operation runs on the main
// thread and suspends only for the transfer. Failures: BackendError (a response
// the backend turned down), DecodingError (a success body of the wrong shape),
// URLError (no HTTP answer; isCancelled() when `cancellation` fired), and
// AppError for a request refused before sending (an unreadable audio file, a
// non-finite duration). `cancellation` aborts the transfer when cancelled.
class BackendServing {
public:
    virtual ~BackendServing() = default;

    // POST transcriptions, streaming the audio file. `fileURL` is a local file URL.
    // A repeat with the same `idempotencyKey` (the job's id; none when null)
    // answers with the transcription the first request made.
    virtual QCoro::Task<TranscriptionRecord> createTranscription(QString accessToken, QUrl fileURL,
                                                                 double audioDurationSeconds, QString sourceType,
                                                                 SummaryMode summaryMode, bool summaryEnabled,
                                                                 QUuid idempotencyKey = QUuid(),
                                                                 TaskHandle cancellation = TaskHandle()) = 0;
    // GET transcriptions/<ID>
    virtual QCoro::Task<TranscriptionRecord> fetchTranscription(QString accessToken, QUuid id,
                                                                TaskHandle cancellation = TaskHandle()) = 0;
    // POST transcriptions/<ID>/summary
    virtual QCoro::Task<SummaryGenerationResponse>
    generateSummary(QString accessToken, QUuid transcriptionID, QString transcriptText,
                    QList<TranscriptUtterance> utterances, std::optional<QString> title,
                    std::optional<QString> description, QMap<QString, QString> speakerNames,
                    TaskHandle cancellation = TaskHandle()) = 0;
    // POST transcriptions/<ID>/transcript/ack (no body either way)
    virtual QCoro::Task<> acknowledgeTranscriptPersistence(QString accessToken, QUuid transcriptionID,
                                                           TaskHandle cancellation = TaskHandle()) = 0;
    // POST transcriptions/<ID>/summary/ack (no body either way)
    virtual QCoro::Task<> acknowledgeSummaryDelivery(QString accessToken, QUuid transcriptionID,
                                                     TaskHandle cancellation = TaskHandle()) = 0;
    // GET app-user
    virtual QCoro::Task<AppUserProfile> fetchAppUser(QString accessToken, TaskHandle cancellation = TaskHandle()) = 0;
    // PATCH app-user {"customSummaryPrompt": trimmed prompt, or null to reset}
    virtual QCoro::Task<AppUserProfile> updateDefaultSummaryPrompt(QString accessToken, std::optional<QString> prompt,
                                                                   TaskHandle cancellation = TaskHandle()) = 0;
};

} // namespace kestrova
