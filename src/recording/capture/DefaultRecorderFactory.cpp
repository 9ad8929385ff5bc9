/*
 * Supplies the RecorderFactory as a lambda that builds a ScreenAudioRecorder from the session
 * paths, target rate, gains, auto-level flag and three handlers, moving the handlers in. Each
 * recorder it makes is returned through the RecordingCaptureControlling interface with live
 * encoding on default LiveEncoder options, except when the environment disables it.
 */
#include "recording/capture/DefaultRecorderFactory.h"

#include "recording/capture/ScreenAudioRecorder.h"

#include <QtGlobal>

namespace kestrova {

RecorderFactory defaultRecorderFactory()
{
    return [](const RecordingSessionPaths& session, double targetSampleRate, double micGain, double systemGain,
              bool autoLevelEnabled, RecordingLevelHandler levelUpdateHandler,
              RecordingActivityHandler activityUpdateHandler,
              RecordingInterruptionHandler interruptionHandler) -> std::shared_ptr<RecordingCaptureControlling> {
        auto recorder = std::make_shared<ScreenAudioRecorder>(
            session, targetSampleRate, micGain, systemGain, autoLevelEnabled, std::move(levelUpdateHandler),
            std::move(activityUpdateHandler), std::move(interruptionHandler));
        // On unless KESTROVA_LIVE_ENCODE=0: then every finish encodes from the tracks.
        if (qEnvironmentVariable("KESTROVA_LIVE_ENCODE") != QLatin1String("0"))
            recorder->encodeWhileRecording(LiveEncoder::Options{});
        return recorder;
    };
}

} // namespace kestrova
