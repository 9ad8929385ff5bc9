/*
 * Converts a queued upload job to and from JSON. toJson always writes the required fields and adds
 * each optional one only when set. fromJson requires every required key with its exact JSON type,
 * reads an absent or null optional key as unset, and rejects the whole job on any wrong type,
 * unknown name or malformed identifier. Status names come from one table read in both directions,
 * and the call details are a nested object whose speakerNames map is always written and always
 * required.
 */
#include "model/PendingUploadJob.h"

#include "foundation/DateFormatting.h"

#include <QJsonArray>
#include <cmath>

namespace kestrova {

namespace {

struct StatusName {
    PendingUploadStatus status;
    const char* name;
};

// Both name conversions search this table, so a status added without an entry here writes an empty
// name and can never be read back.
constexpr StatusName kStatusNames[] = {
    {PendingUploadStatus::PendingUpload, "pendingUpload"},
    {PendingUploadStatus::Processing, "processing"},
    {PendingUploadStatus::Blocked, "blocked"},
    {PendingUploadStatus::Completed, "completed"},
    {PendingUploadStatus::Failed, "failed"},
};

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hex digits of either case, checked
// by hand: a queue holds one or two per job.
std::optional<QUuid> parseUuid(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    // Only the bare 36-character form passes, so a braced form of 38 characters is rejected before
    // QUuid sees it.
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // Dashes must sit at offsets 8, 13, 18 and 23, which gives groups of 8, 4, 4, 4 and 12 hex
        // digits; any other character at those places fails.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (dash ? c != u'-' : !hex)
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

std::optional<QDateTime> parseDate(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    // A non-string fails at once; otherwise the result is whatever parseISO8601 makes of the text.
    return parseISO8601(value.toString());
}

// An optional key: absent or null is "not there"; any other type than the
// expected one fails the whole job.
template <typename T, typename Parse>
bool readOptional(const QJsonObject& object, const char* key, std::optional<T>& out, Parse parse)
{
    const QJsonValue value = object.value(QLatin1String(key));
    // An absent or null key leaves out as it was and counts as success.
    if (value.isUndefined() || value.isNull())
        return true;
    std::optional<T> parsed = parse(value);
    // A present value that does not parse fails the caller's whole read, not just this field.
    if (!parsed)
        return false;
    out = std::move(parsed);
    return true;
}

std::optional<QString> parseString(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<MeetingNoteInput> parseMeetingNoteInput(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    MeetingNoteInput input;
    if (!readOptional(object, "title", input.title, parseString)
        || !readOptional(object, "description", input.description, parseString))
        return std::nullopt;
    // speakerNames is required even when empty, which matches meetingNoteInputJson always writing
    // it.
    const QJsonValue names = object.value(QLatin1String("speakerNames"));
    if (!names.isObject())
        return std::nullopt;
    const QJsonObject namesObject = names.toObject();
    for (auto it = namesObject.begin(); it != namesObject.end(); ++it) {
        // A single non-string name rejects the whole call details, and so the job that carries
        // them.
        if (!it.value().isString())
            return std::nullopt;
        input.speakerNames.insert(it.key(), it.value().toString());
    }
    return input;
}

QJsonObject meetingNoteInputJson(const MeetingNoteInput& input)
{
    QJsonObject object;
    // Title and description are omitted when unset, which readOptional reads back as unset.
    if (input.title)
        object.insert(QLatin1String("title"), *input.title);
    if (input.description)
        object.insert(QLatin1String("description"), *input.description);
    QJsonObject names;
    for (auto it = input.speakerNames.begin(); it != input.speakerNames.end(); ++it)
        names.insert(it.key(), it.value());
    // Written even when empty, because parseMeetingNoteInput refuses details without this key.
    object.insert(QLatin1String("speakerNames"), names);
    return object;
}

} // namespace

QString pendingUploadStatusName(PendingUploadStatus status)
{
    for (const auto& entry : kStatusNames) {
        if (entry.status == status)
            return QString::fromLatin1(entry.name);
    }
    return {};
}

std::optional<PendingUploadStatus> pendingUploadStatusFromName(const QString& name)
{
    for (const auto& entry : kStatusNames) {
        // The match is exact and case-sensitive, so "Completed" does not match "completed".
        if (name == QLatin1String(entry.name))
            return entry.status;
    }
    return std::nullopt;
}

QJsonObject PendingUploadJob::toJson() const
{
    QJsonObject object;
    object.insert(QLatin1String("id"), uuidString(id));
    object.insert(QLatin1String("sessionDirectoryPath"), sessionDirectoryPath);
    object.insert(QLatin1String("exportFilePath"), exportFilePath);
    object.insert(QLatin1String("audioDurationSeconds"), audioDurationSeconds);
    object.insert(QLatin1String("startedAt"), formatISO8601(startedAt));
    object.insert(QLatin1String("stoppedAt"), formatISO8601(stoppedAt));
    object.insert(QLatin1String("sourceType"), sourceType);
    object.insert(QLatin1String("summaryMode"), summaryModeName(summaryMode));
    object.insert(QLatin1String("retryCount"), retryCount);
    object.insert(QLatin1String("status"), pendingUploadStatusName(status));
    // Each optional field is left out when unset rather than written as null; both forms read back
    // as unset.
    if (lastError)
        object.insert(QLatin1String("lastError"), *lastError);
    if (backendTranscriptionID)
        object.insert(QLatin1String("backendTranscriptionID"), uuidString(*backendTranscriptionID));
    if (stopReason)
        object.insert(QLatin1String("stopReason"), recordingStopReasonName(*stopReason));
    if (transcriptTextPath)
        object.insert(QLatin1String("transcriptTextPath"), *transcriptTextPath);
    if (transcriptJSONPath)
        object.insert(QLatin1String("transcriptJSONPath"), *transcriptJSONPath);
    if (summaryTextPath)
        object.insert(QLatin1String("summaryTextPath"), *summaryTextPath);
    if (noteTextPath)
        object.insert(QLatin1String("noteTextPath"), *noteTextPath);
    if (meetingNoteInput)
        object.insert(QLatin1String("meetingNoteInput"), meetingNoteInputJson(*meetingNoteInput));
    return object;
}

std::optional<PendingUploadJob> PendingUploadJob::fromJson(const QJsonObject& object)
{
    PendingUploadJob job;
    const auto value = [&object](const char* key) { return object.value(QLatin1String(key)); };

    // All required fields are read first and checked together; one failure returns nothing and
    // discards the partly built job.
    const auto id = parseUuid(value("id"));
    const auto sessionDirectoryPath = parseString(value("sessionDirectoryPath"));
    const auto exportFilePath = parseString(value("exportFilePath"));
    const QJsonValue duration = value("audioDurationSeconds");
    const auto startedAt = parseDate(value("startedAt"));
    const auto stoppedAt = parseDate(value("stoppedAt"));
    const auto sourceType = parseString(value("sourceType"));
    const QJsonValue summaryModeValue = value("summaryMode");
    const QJsonValue retryCountValue = value("retryCount");
    const QJsonValue statusValue = value("status");
    // isDouble holds for any JSON number, so an integer-looking duration or count passes; a number
    // written as a string does not.
    if (!id || !sessionDirectoryPath || !exportFilePath || !duration.isDouble() || !startedAt || !stoppedAt
        || !sourceType || !summaryModeValue.isString() || !retryCountValue.isDouble() || !statusValue.isString())
        return std::nullopt;

    const auto summaryMode = summaryModeFromName(summaryModeValue.toString());
    const auto status = pendingUploadStatusFromName(statusValue.toString());
    // A count with a fraction is not an integer; reading it would silently round.
    // One beyond the 64-bit range is no integer of the file's either (it would
    // read as 0), so it fails the file like any wrong type.
    const double retryCount = retryCountValue.toDouble();
    // A fractional count such as 2.5 fails because trunc gives 2; 3.0 passes. The range runs from
    // -2^63 inclusive to 2^63 exclusive, so 1e19 fails.
    if (!summaryMode || !status || retryCount != std::trunc(retryCount) || retryCount < -9223372036854775808.0
        || retryCount >= 9223372036854775808.0)
        return std::nullopt;

    job.id = *id;
    job.sessionDirectoryPath = *sessionDirectoryPath;
    job.exportFilePath = *exportFilePath;
    job.audioDurationSeconds = duration.toDouble();
    job.startedAt = *startedAt;
    job.stoppedAt = *stoppedAt;
    job.sourceType = *sourceType;
    job.summaryMode = *summaryMode;
    // Read as an integer only after the checks above have shown it is whole and in range, so no
    // rounding happens.
    job.retryCount = retryCountValue.toInteger();
    job.status = *status;

    // A non-string or an unknown name gives nothing, which readOptional turns into rejecting the
    // job.
    const auto parseReason = [](const QJsonValue& v) -> std::optional<RecordingStopReason> {
        return v.isString() ? recordingStopReasonFromName(v.toString()) : std::nullopt;
    };
    // Reads stop at the first failing key, and the partly filled job is dropped.
    if (!readOptional(object, "lastError", job.lastError, parseString)
        || !readOptional(object, "backendTranscriptionID", job.backendTranscriptionID, parseUuid)
        || !readOptional(object, "stopReason", job.stopReason, parseReason)
        || !readOptional(object, "transcriptTextPath", job.transcriptTextPath, parseString)
        || !readOptional(object, "transcriptJSONPath", job.transcriptJSONPath, parseString)
        || !readOptional(object, "summaryTextPath", job.summaryTextPath, parseString)
        || !readOptional(object, "noteTextPath", job.noteTextPath, parseString)
        || !readOptional(object, "meetingNoteInput", job.meetingNoteInput, parseMeetingNoteInput))
        return std::nullopt;
    return job;
}

} // namespace kestrova
