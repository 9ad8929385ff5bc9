/*
 * Writes a session's result files and builds its transcript JSON. writeText creates the parent
 * folder, then hands the UTF-8 bytes to writeFileAtomically; a folder that cannot be created
 * becomes an AppError carrying errno. encodeTranscriptJSON flattens a TranscriptionRecord into one
 * JSON object, adding optional fields only when they hold a value. resolvedTranscriptJSONURL
 * chooses where that JSON file lives for a job.
 */
#include "model/uploads/SessionResultWriter.h"

#include "foundation/AppError.h"
#include "foundation/AtomicFile.h"
#include "foundation/DateFormatting.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

void writeText(const QString& text, const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        // errno is read at once, before the message-building calls below can change it.
        const int code = errno;
        throw AppError(QStringLiteral("SessionResultWriter"), code,
            QStringLiteral("Cannot create folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(code))));
    }
    writeFileAtomically(path, text.toUtf8());
}

} // namespace

void SessionResultWriter::writeTranscript(const QString& text, const QString& path) { writeText(text, path); }
void SessionResultWriter::writeSummary(const QString& text, const QString& path) { writeText(text, path); }

QByteArray SessionResultWriter::encodeTranscriptJSON(const TranscriptionRecord& record)
{
    QJsonArray utterances;
    for (const TranscriptUtterance& utterance : record.utterances)
        utterances.append(utterance.toJson());
    QJsonObject object{
        {QStringLiteral("id"), uuidString(record.id)},
        {QStringLiteral("status"), record.status},
        {QStringLiteral("source_type"), record.sourceType},
        {QStringLiteral("audio_duration_seconds"), record.audioDurationSeconds},
        {QStringLiteral("summary_mode"), summaryModeName(record.summaryMode)},
        {QStringLiteral("utterances"), utterances},
    };
    // Pairs of key and pointer into the record avoid copying the strings. The pointers stay valid
    // because record outlives the loop.
    const std::pair<const char*, const std::optional<QString>*> optionals[] = {
        {"summary_prompt", &record.summaryPrompt},
        {"transcript_text", &record.transcriptText},
        {"summary_text", &record.summaryText},
        {"error_code", &record.errorCode},
        {"error_message", &record.errorMessage},
    };
    for (const auto& [key, value] : optionals) {
        // A present but empty string is still written; only nullopt is left out.
        if (*value)
            object.insert(QLatin1String(key), **value);
    }
    // QJsonObject keeps its keys sorted, so the output has them in ascending order.
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QString resolvedTranscriptJSONURL(const PendingUploadJob& job, const QString& transcriptPath)
{
    if (job.transcriptJSONPath)
        return *job.transcriptJSONPath;
    const QFileInfo transcript(transcriptPath);
    // Example: transcriptPath /s/session_data/t.txt gives /s/session_data/transcript.json, while
    // /s/other/t.txt falls through to <sessionDirectoryPath>/session_data/transcript.json.
    if (transcript.dir().dirName() == QLatin1String("session_data"))
        return transcript.dir().filePath(QStringLiteral("transcript.json"));
    return QDir(job.sessionDirectoryPath).filePath(QStringLiteral("session_data/transcript.json"));
}

} // namespace kestrova
