#pragma once

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "recording/CapturedAudioBuffer.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingCaptureControlling.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/capture/SerialQueue.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrova {

class PulseConnection;
class PulseRecordStream;

// Error text of a display-less start, kept for the callers that show it.
class RecorderError : public AppError {
public:
    enum class Case { noDisplay };
    explicit RecorderError(Case c);
    Case errorCase() const { return m_case; }

private:
    Case m_case;
};

// Stop errors that mean the capture was already stopping or was stopped on
// purpose; they are logged but do not interrupt a recording.
bool isBenignScreenCaptureStopError(const QString& domain, int code);

// Captures one recording from the sound server: the chosen microphone and the
// monitor of the default output, each as 32-bit float mono at the target rate,
// handled on one serial queue (gain, automatic level, track write, levels,
// activity). Callbacks reach the caller on the main thread.
class ScreenAudioRecorder : public RecordingCaptureControlling {
public:
    static constexpr const char* kProcessingQueueLabel = "com.corvanlab.kestrova.capture.queue";
    // Numeric output types used in log lines.
    static constexpr int kSystemAudioOutputType = 1;
    static constexpr int kMicrophoneOutputType = 2;

    struct Options {
        // Record the monitor of this output instead of the server's default one.
        QString systemSinkName;
        std::shared_ptr<Clock> clock;
    };

    // Opens both track writers (microphone first); throws the writer's error.
    ScreenAudioRecorder(const RecordingSessionPaths& session,
                        double targetSampleRate,
                        double micGain,
                        double systemGain,
                        bool autoLevelEnabled,
                        RecordingLevelHandler levelUpdateHandler,
                        RecordingActivityHandler activityUpdateHandler,
                        RecordingInterruptionHandler interruptionHandler,
                        Options options = {});
    ~ScreenAudioRecorder() override;

    QCoro::Task<> start(std::optional<QString> selectedMicrophoneID) override;
    QCoro::Task<> stop() override;

    // Entry points of the streams, public so the per-buffer work can be driven
    // directly (benchmarks, writer-failure checks). handleBuffer runs on the
    // processing queue in production; handleStreamStopped on any thread.
    void handleBuffer(const CapturedAudioBuffer& buffer, RecordingCaptureSource source);
    // A block as the stream delivers it (interleaved float), taken over.
    void handleDeliveredSamples(std::vector<float>&& interleaved, int sampleRate, int channels,
                                RecordingCaptureSource source);
    void handleStreamStopped(const AppError& error);

    SerialQueue& processingQueue() { return m_processingQueue; }
    bool isRunning() const { return m_systemStream || m_micStream; }
    // Times the server lost captured data in this recording, both streams together.
    int overflowCount() const;
    // Sources being recorded (empty before start).
    QString microphoneSourceName() const { return m_micSourceName; }
    QString systemSourceName() const { return m_systemSourceName; }

private:
    struct SourceState {
        float level = 0.0f;
        float effectiveGain = 1.0f;
        std::optional<double> lastActivityTime;
    };

    void processMono(std::vector<float>&& mono, double sampleRate, RecordingCaptureSource source);
    double nowSeconds() const;
    void emitLevels(bool force);
    void reportInterruptionIfNeeded(const QString& message, const std::optional<AppError>& error);
    void postToMain(std::function<void()> call);
    void noteOverflows();
    void closeStreams();

    RecordingSessionPaths m_session;
    double m_targetSampleRate;
    Options m_options;

    // Guarded by m_gainLock.
    std::mutex m_gainLock;
    float m_micGain;
    float m_systemGain;
    bool m_autoLevelEnabled;
    float m_micAutoFactor = 1.0f;
    float m_systemAutoFactor = 1.0f;

    std::unique_ptr<MonoFileWriter> m_micWriter;
    std::unique_ptr<MonoFileWriter> m_systemWriter;

    RecordingLevelHandler m_levelUpdateHandler;
    RecordingActivityHandler m_activityUpdateHandler;
    RecordingInterruptionHandler m_interruptionHandler;

    std::mutex m_stopErrorLock;
    std::optional<AppError> m_stopCallbackError;
    std::mutex m_interruptionLock;
    bool m_hasReportedInterruption = false;

    // Written only on the processing queue (and by stop() once it is drained).
    SourceState m_mic;
    SourceState m_system;
    std::optional<double> m_lastLevelEmitTime;
    int m_overflowsLogged = 0;
    std::atomic<int> m_overflows{0};

    std::shared_ptr<PulseConnection> m_connection;
    std::unique_ptr<PulseRecordStream> m_systemStream;
    std::unique_ptr<PulseRecordStream> m_micStream;
    QString m_micSourceName;
    QString m_systemSourceName;

    // Last member: its thread ends first when the engine goes.
    SerialQueue m_processingQueue;
};

} // namespace kestrova
