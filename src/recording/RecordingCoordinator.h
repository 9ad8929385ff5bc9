#pragma once

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "recording/RecordingCaptureControlling.h"
#include "recording/RecordingCoordinating.h"
#include "recording/RecordingFinalizer.h"

#include <memory>
#include <optional>

namespace kestrova {

// Thrown by stopRecording when nothing is being recorded.
class CoordinatorError : public AppError {
public:
    enum class Kind { notRecording };

    explicit CoordinatorError(Kind kind);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

// Owns the one active recording: its capture engine and its session paths.
// Used on the main thread; finalisation runs on a worker thread and is awaited.
class RecordingCoordinator : public RecordingCoordinating {
public:
    static constexpr double targetSampleRate = 48000;

    RecordingCoordinator(RecorderFactory recorderFactory,
                         RecordingFinalizerFunction finalizer = RecordingFinalizer::function(),
                         std::shared_ptr<Clock> clock = Clock::system());

    QCoro::Task<QString> startRecording(QString baseOutputDirectory, std::optional<QString> selectedMicrophoneID,
                                        double micGain, double systemGain, bool autoLevelEnabled,
                                        RecordingLevelHandler onLevels, RecordingActivityHandler onCaptureActivity,
                                        RecordingInterruptionHandler onInterruption) override;

    // Errors: CoordinatorError(notRecording); "RecordingCoordinator" -201 "Stop
    // capture failed: …" (the recording stays active); the finalizer's errors.
    QCoro::Task<LocalRecordingResult> stopRecording(RecordingStopReason reason,
                                                    bool keepSeparateSourceAudioFiles) override;

    bool isRecording() const { return m_recorder && m_session; }
    const std::optional<RecordingSessionPaths>& session() const { return m_session; }

private:
    RecorderFactory m_recorderFactory;
    RecordingFinalizerFunction m_finalizer;
    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<RecordingCaptureControlling> m_recorder;
    std::optional<RecordingSessionPaths> m_session;
};

} // namespace kestrova
