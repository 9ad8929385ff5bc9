#pragma once

#include "model/PendingUploadJob.h"
#include "services/BackendRecords.h"

#include <QByteArray>
#include <QString>

namespace kestrova {

// The transcript and summary files of a session folder.
namespace SessionResultWriter {
// Create the containing folder, then replace the file whole (UTF-8). Throw AppError.
void writeTranscript(const QString& text, const QString& path);
void writeSummary(const QString& text, const QString& path);
// The whole record as pretty-printed JSON with the keys of every object in
// ascending order; absent optional fields are left out.
QByteArray encodeTranscriptJSON(const TranscriptionRecord& record);
} // namespace SessionResultWriter

// The job's transcript JSON path; for jobs without one, "transcript.json" in
// the "session_data" folder (the transcript's own when it lies there).
QString resolvedTranscriptJSONURL(const PendingUploadJob& job, const QString& transcriptPath);

// Text constants of the result step.
inline const QString kNoSpeechDetectedText = QStringLiteral("No speech was detected in the recording.");

} // namespace kestrova
