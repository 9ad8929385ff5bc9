#pragma once

#include <QString>
#include <optional>

namespace kestrova {

// Why a recording stopped; stored by case name in "session.json" and the queue file.
enum class RecordingStopReason { manual, maximumDurationReached, captureInterrupted };

// The two sources of a recording, in this order.
enum class RecordingCaptureSource { microphone, system };

// "manual", "maximumDurationReached", "captureInterrupted".
QString recordingStopReasonName(RecordingStopReason reason);
std::optional<RecordingStopReason> recordingStopReasonFromName(const QString& name);

// "microphone", "system".
QString recordingCaptureSourceName(RecordingCaptureSource source);
std::optional<RecordingCaptureSource> recordingCaptureSourceFromName(const QString& name);

} // namespace kestrova
