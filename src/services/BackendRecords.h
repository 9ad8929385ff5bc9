#pragma once

#include "services/SummaryMode.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrova {

class JsonFields;

// One speaker turn; JSON keys "speaker_key" and "text".
struct TranscriptUtterance {
    QString speakerKey;
    QString text;

    QJsonObject toJson() const;
    static TranscriptUtterance fromJson(const JsonFields& fields);

    bool operator==(const TranscriptUtterance&) const = default;
};

// A transcription as the backend reports it. status "completed" and "failed"
// are final; anything else means the backend is still working.
struct TranscriptionRecord {
    QUuid id;
    QString status;
    QString sourceType;
    double audioDurationSeconds = 0;
    SummaryMode summaryMode = SummaryMode::Default;
    std::optional<QString> summaryPrompt;
    std::optional<QString> transcriptText;
    std::optional<QString> summaryText;
    QList<TranscriptUtterance> utterances; // required on the wire, may be empty
    std::optional<QString> errorCode;
    std::optional<QString> errorMessage;

    static TranscriptionRecord fromJson(const JsonFields& fields);

    bool operator==(const TranscriptionRecord&) const = default;
};

// Body of POST transcriptions/<id>/summary. title and description are left out
// when absent; speaker_names is always sent.
struct SummaryGenerationRequest {
    QString transcriptText;
    QList<TranscriptUtterance> utterances;
    std::optional<QString> title;
    std::optional<QString> description;
    QMap<QString, QString> speakerNames;

    QJsonObject toJson() const;
};

// The backend may set errorCode/errorMessage inside a success; the caller decides.
struct SummaryGenerationResponse {
    QString summaryText;
    std::optional<QString> errorCode;
    std::optional<QString> errorMessage;

    static SummaryGenerationResponse fromJson(const JsonFields& fields);

    bool operator==(const SummaryGenerationResponse&) const = default;
};

// The signed-in user's application profile.
struct AppUserProfile {
    QUuid id;
    QDateTime createdAt;
    QDateTime updatedAt;
    QString builtInDefaultSummaryPrompt;
    std::optional<QString> customDefaultSummaryPrompt;

    // The custom prompt is present and not blank.
    bool hasCustomDefaultSummaryPrompt() const;
    // The trimmed custom prompt when there is one, else the built-in prompt as received.
    QString effectiveDefaultSummaryPrompt() const;

    static AppUserProfile fromJson(const JsonFields& fields);

    bool operator==(const AppUserProfile&) const = default;
};

// Body of a failed backend response.
struct ErrorResponse {
    QString error;
    std::optional<QString> code;

    static ErrorResponse fromJson(const JsonFields& fields);
};

} // namespace kestrova
