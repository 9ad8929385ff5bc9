#pragma once

#include "recording/RecordingSessionPaths.h"
#include "recording/RecordingTypes.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

// Callbacks of a running capture, delivered on the main thread. An empty function
// means no callback.
// Levels: microphone level, system level, effective microphone gain, effective
// system gain.
using RecordingLevelHandler = std::function<void(float, float, float, float)>;
using RecordingActivityHandler = std::function<void(RecordingCaptureSource)>;
using RecordingInterruptionHandler = std::function<void(const QString&)>;

// The capture engine of one recording as the coordinator sees it. Both operations
// run on the main thread; failures are thrown as AppError (or derived) exceptions.
class RecordingCaptureControlling {
public:
    virtual ~RecordingCaptureControlling() = default;
    // `selectedMicrophoneID` empty means the system's default microphone.
    virtual QCoro::Task<> start(std::optional<QString> selectedMicrophoneID) = 0;
    // Stops capture and closes the track files.
    virtual QCoro::Task<> stop() = 0;
};

// Makes the capture engine of a recording (opening its track files); throws on
// failure. Arguments: session, target sample rate, mic gain, system gain,
// auto-level flag, level, activity and interruption handlers.
using RecorderFactory = std::function<std::shared_ptr<RecordingCaptureControlling>(
    const RecordingSessionPaths& session, double targetSampleRate, double micGain, double systemGain,
    bool autoLevelEnabled, RecordingLevelHandler levelUpdateHandler, RecordingActivityHandler activityUpdateHandler,
    RecordingInterruptionHandler interruptionHandler)>;

} // namespace kestrova
