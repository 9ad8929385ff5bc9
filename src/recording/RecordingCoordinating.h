#pragma once

#include "recording/LocalRecordingResult.h"
#include "recording/RecordingCaptureControlling.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

namespace kestrova {

// The application model's only door to the audio subsystem. Both operations are
// entered on the main thread.
class RecordingCoordinating {
public:
    virtual ~RecordingCoordinating() = default;

    // Makes the session folder, creates and starts the capture engine; returns the
    // session folder's path. Errors of each step are thrown unchanged.
    virtual QCoro::Task<QString> startRecording(QString baseOutputDirectory,
                                                std::optional<QString> selectedMicrophoneID, double micGain,
                                                double systemGain, bool autoLevelEnabled,
                                                RecordingLevelHandler onLevels,
                                                RecordingActivityHandler onCaptureActivity,
                                                RecordingInterruptionHandler onInterruption) = 0;

    // Stops the engine and finalises the session off the main thread.
    virtual QCoro::Task<LocalRecordingResult> stopRecording(RecordingStopReason reason,
                                                            bool keepSeparateSourceAudioFiles) = 0;
};

} // namespace kestrova
