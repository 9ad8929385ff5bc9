#include "recording/capture/DefaultRecorderFactory.h"

#include "recording/capture/ScreenAudioRecorder.h"

namespace kestrova {

RecorderFactory defaultRecorderFactory()
{
    return [](const RecordingSessionPaths& session, double targetSampleRate, double micGain, double systemGain,
              bool autoLevelEnabled, RecordingLevelHandler levelUpdateHandler,
              RecordingActivityHandler activityUpdateHandler,
              RecordingInterruptionHandler interruptionHandler) -> std::shared_ptr<RecordingCaptureControlling> {
        return std::make_shared<ScreenAudioRecorder>(session, targetSampleRate, micGain, systemGain, autoLevelEnabled,
                                                     std::move(levelUpdateHandler), std::move(activityUpdateHandler),
                                                     std::move(interruptionHandler));
    };
}

} // namespace kestrova
