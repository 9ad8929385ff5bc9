#pragma once

#include "recording/RecordingTypes.h"

#include <QDateTime>
#include <QString>

namespace kestrova {

// A finished local recording, handed from recording control to the upload
// pipeline. Paths are absolute local file paths.
struct LocalRecordingResult {
    QString sessionDirectory;
    QString micRawURL;    // absent on disk when separate source files are not kept
    QString systemRawURL; // same
    QString stereoURL;
    QString transcriptTextURL;
    QString transcriptJSONURL;
    QString summaryTextURL;
    QString noteTextURL;
    QString metadataURL;
    QDateTime startedAt;
    QDateTime stoppedAt; // when finalisation reached the metadata step
    double durationSeconds = 0;
    RecordingStopReason stopReason = RecordingStopReason::manual;

    friend bool operator==(const LocalRecordingResult&, const LocalRecordingResult&) = default;
};

} // namespace kestrova
