#pragma once

#include "recording/RecordingCaptureControlling.h"

namespace kestrova {

// The factory the application hands to the recording coordinator: a
// ScreenAudioRecorder recording from the sound server's default output monitor.
RecorderFactory defaultRecorderFactory();

} // namespace kestrova
