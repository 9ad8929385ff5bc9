#pragma once

#include "model/MeetingNoteInput.h"
#include "services/SummaryMode.h"
#include "recording/RecordingTypes.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrova {

enum class PendingUploadStatus { PendingUpload, Processing, Blocked, Completed, Failed };

QString pendingUploadStatusName(PendingUploadStatus status);
std::optional<PendingUploadStatus> pendingUploadStatusFromName(const QString& name);

// One finished recording waiting for its transcript and summary.
struct PendingUploadJob {
    QUuid id;
    QString sessionDirectoryPath;
    QString exportFilePath;
    double audioDurationSeconds = 0;
    QDateTime startedAt;
    QDateTime stoppedAt;
    QString sourceType = QStringLiteral("meeting");
    SummaryMode summaryMode = SummaryMode::Default;
    qint64 retryCount = 0;
    std::optional<QString> lastError;
    std::optional<QUuid> backendTranscriptionID;
    PendingUploadStatus status = PendingUploadStatus::PendingUpload;
    std::optional<RecordingStopReason> stopReason;
    std::optional<QString> transcriptTextPath;
    std::optional<QString> transcriptJSONPath;
    std::optional<QString> summaryTextPath;
    std::optional<QString> noteTextPath;
    std::optional<MeetingNoteInput> meetingNoteInput;

    bool operator==(const PendingUploadJob&) const = default;

    // The queue file's object form: absent optionals are left out.
    QJsonObject toJson() const;
    // Strict reading: a missing required key, a wrong type, an unknown
    // enumeration value or a date with fractions gives nothing.
    static std::optional<PendingUploadJob> fromJson(const QJsonObject& object);
};

using PendingUploadJobs = QList<PendingUploadJob>;

} // namespace kestrova
