/*
 * Converts backend records between JSON and the plain structs declared with them. Each fromJson
 * reads through JsonFields, so a required key that is missing, null or of the wrong type throws
 * DecodingError. Optional fields become nullopt when absent or null. Outbound, toJson builds the
 * request objects, and the profile helpers work out which summary prompt applies.
 */
#include "services/BackendRecords.h"

#include "services/DecodingError.h"
#include "services/JsonFields.h"

#include <QJsonArray>

namespace kestrova {

QJsonObject TranscriptUtterance::toJson() const
{
    // Both keys are always written, even with empty strings, so the backend's required fields are
    // present.
    return QJsonObject{{QStringLiteral("speaker_key"), speakerKey}, {QStringLiteral("text"), text}};
}

TranscriptUtterance TranscriptUtterance::fromJson(const JsonFields& fields)
{
    return TranscriptUtterance{fields.requireString(QStringLiteral("speaker_key")),
                               fields.requireString(QStringLiteral("text"))};
}

TranscriptionRecord TranscriptionRecord::fromJson(const JsonFields& fields)
{
    TranscriptionRecord record;
    // Fields are read in a fixed order, so the first failing key decides which DecodingError is
    // thrown.
    record.id = fields.requireUUID(QStringLiteral("id"));
    record.status = fields.requireString(QStringLiteral("status"));
    record.sourceType = fields.requireString(QStringLiteral("source_type"));
    record.audioDurationSeconds = fields.requireDouble(QStringLiteral("audio_duration_seconds"));
    const QString mode = fields.requireString(QStringLiteral("summary_mode"));
    // summaryModeFromName gives nothing for an unknown name; that is reported as corrupted data
    // rather than falling back to SummaryMode::Default.
    const auto summaryMode = summaryModeFromName(mode);
    if (!summaryMode)
        throw DecodingError(DecodingError::Kind::DataCorrupted,
                            QStringLiteral("Cannot initialize SummaryMode from invalid String value ") + mode);
    record.summaryMode = *summaryMode;
    record.summaryPrompt = fields.optionalString(QStringLiteral("summary_prompt"));
    record.transcriptText = fields.optionalString(QStringLiteral("transcript_text"));
    record.summaryText = fields.optionalString(QStringLiteral("summary_text"));
    const QJsonArray utterances = fields.requireArray(QStringLiteral("utterances"));
    // Every element must be an object; one string or number anywhere in the array fails the whole
    // record, while an empty array just gives no utterances.
    for (const QJsonValue& value : utterances) {
        if (!value.isObject())
            throw DecodingError(DecodingError::Kind::TypeMismatch,
                                QStringLiteral("Expected an object in \"utterances\"."));
        record.utterances.append(TranscriptUtterance::fromJson(JsonFields(value.toObject())));
    }
    record.errorCode = fields.optionalString(QStringLiteral("error_code"));
    record.errorMessage = fields.optionalString(QStringLiteral("error_message"));
    return record;
}

QJsonObject SummaryGenerationRequest::toJson() const
{
    QJsonArray utteranceArray;
    for (const TranscriptUtterance& utterance : utterances)
        utteranceArray.append(utterance.toJson());
    QJsonObject names;
    // An empty map still yields an empty object under "speaker_names", so the key is present in
    // every request.
    for (auto it = speakerNames.constBegin(); it != speakerNames.constEnd(); ++it)
        names.insert(it.key(), it.value());

    QJsonObject object{
        {QStringLiteral("transcript_text"), transcriptText},
        {QStringLiteral("utterances"), utteranceArray},
        {QStringLiteral("speaker_names"), names},
    };
    // Only nullopt leaves a key out; an empty string is still sent as "".
    if (title)
        object.insert(QStringLiteral("title"), *title);
    if (description)
        object.insert(QStringLiteral("description"), *description);
    return object;
}

SummaryGenerationResponse SummaryGenerationResponse::fromJson(const JsonFields& fields)
{
    return SummaryGenerationResponse{fields.requireString(QStringLiteral("summary_text")),
                                     fields.optionalString(QStringLiteral("error_code")),
                                     fields.optionalString(QStringLiteral("error_message"))};
}

bool AppUserProfile::hasCustomDefaultSummaryPrompt() const
{
    // Whitespace-only prompts count as absent: "  " gives false, " Be brief " gives true.
    return customDefaultSummaryPrompt && !customDefaultSummaryPrompt->trimmed().isEmpty();
}

QString AppUserProfile::effectiveDefaultSummaryPrompt() const
{
    // Example: custom " Be brief " yields "Be brief"; custom nullopt or "\n" yields the built-in
    // prompt untouched.
    return hasCustomDefaultSummaryPrompt() ? customDefaultSummaryPrompt->trimmed() : builtInDefaultSummaryPrompt;
}

AppUserProfile AppUserProfile::fromJson(const JsonFields& fields)
{
    AppUserProfile profile;
    profile.id = fields.requireUUID(QStringLiteral("id"));
    profile.createdAt = fields.requireDate(QStringLiteral("created_at"));
    profile.updatedAt = fields.requireDate(QStringLiteral("updated_at"));
    profile.builtInDefaultSummaryPrompt = fields.requireString(QStringLiteral("built_in_default_summary_prompt"));
    profile.customDefaultSummaryPrompt = fields.optionalString(QStringLiteral("custom_default_summary_prompt"));
    return profile;
}

ErrorResponse ErrorResponse::fromJson(const JsonFields& fields)
{
    // "error" is required, and that is how validate tells the backend's error shape from other
    // bodies.
    return ErrorResponse{fields.requireString(QStringLiteral("error")), fields.optionalString(QStringLiteral("code"))};
}

} // namespace kestrova
