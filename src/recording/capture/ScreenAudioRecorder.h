#pragma once

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "recording/CaptureProgress.h"
#include "recording/CapturedAudioBuffer.h"
#include "recording/LiveEncoder.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingCaptureControlling.h"
#include "recording/RecordingSessionPaths.h"
#include "platform/linux/PulseRecordStream.h"
#include "recording/capture/DriftResampler.h"
#include "recording/capture/SerialQueue.h"
#include "recording/capture/TrackClock.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace kestrova {

class PulseConnection;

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
//
// Both tracks keep the recording's time: each delivery carries the moment it was
// captured. The first audio of a track goes where it was captured; where a
// source delivered nothing for a while (an output whose monitor pauses while
// nothing plays, a hole, an output switch) the stretch is written as silence
// before the next audio; and a source whose clock runs fast or slow is
// resampled, smoothly, to the recording's clock (TrackClock). So the two tracks
// stay aligned and last as long as the recording ran.
//
// The system track follows the default output for the whole recording: when
// the user switches outputs (headphones plugged in, a headset connected) or the
// recorded output goes away, the monitor of the new default is recorded. Only
// when no output is left does capture count as interrupted.
class ScreenAudioRecorder : public RecordingCaptureControlling {
public:
    static constexpr const char* kProcessingQueueLabel = "com.corvanlab.kestrova.capture.queue";
    // Numeric output types used in log lines.
    static constexpr int kSystemAudioOutputType = 1;
    static constexpr int kMicrophoneOutputType = 2;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Options {
        // Record the monitor of this output instead of following the default one.
        QString systemSinkName;
        std::shared_ptr<Clock> clock;
    };

    // A source that delivered nothing for this long behind the recording's
    // clock has its track promised silent up to there, so the paired encode
    // need not wait for it: audio it delivers later goes where it was
    // captured, never that far back.
    static constexpr double kSettleMarginSeconds = 5.0;
    // Audio after such a promise never lands closer to it than this (the
    // resampler's filter reaches a few frames back).
    static constexpr qint64 kSettleGuardFrames = 256;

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
    // A block as the stream delivers it (interleaved float), taken over, with
    // the moment its first frame was captured when the stream knows it.
    void handleDeliveredSamples(std::vector<float>&& interleaved, int sampleRate, int channels,
                                RecordingCaptureSource source, std::optional<TimePoint> capturedAt = std::nullopt);
    void handleStreamStopped(const AppError& error);
    // A stretch of `frames` missing from a stream, reported by the server as a
    // hole or shown by its timing (audio it lost without a word); written as
    // silence so the track keeps its timing. Processing queue.
    void handleStreamHole(qint64 frames, RecordingCaptureSource source, bool reported = true);

    // Encode the recording while it runs, handed to the finish at stop; before
    // start() or any delivery.
    void encodeWhileRecording(LiveEncoder::Options options);
    SerialQueue& processingQueue() { return m_processingQueue; }
    // What the tracks have settled; nothing without a live encode.
    std::shared_ptr<const CaptureProgress> progress() const { return m_progress; }
    bool isRunning() const { return m_systemStream || m_micStream; }
    // Times the server lost captured data in this recording, both streams together.
    int overflowCount() const;
    // Sources being recorded (empty before start).
    QString microphoneSourceName() const { return m_micSourceName; }
    QString systemSourceName() const { return m_systemSourceName; }
    // The output whose monitor is recorded now, and how often it changed.
    QString systemSinkName() const { return m_systemSinkName; }
    int outputSwitchCount() const { return m_outputSwitches; }
    // Frames written as silence for holes the server reported and for output
    // switches (read after stop).
    qint64 holeSilenceFrames() const { return m_holeFrames.load(); }
    qint64 switchSilenceFrames() const { return m_switchSilenceFrames.load(); }
    // Every frame of silence written into one track to keep it on the
    // recording's clock: holes, switches, stretches without audio, and for
    // the longer track the end (read after stop).
    qint64 silenceFrames(RecordingCaptureSource source) const
    {
        return (source == RecordingCaptureSource::microphone ? m_micSilenceFrames : m_systemSilenceFrames).load();
    }
    // The part of it before the source's first audio: each stream starts
    // delivering a little after the other (read after stop).
    qint64 leadingSilenceFrames(RecordingCaptureSource source) const
    {
        return (source == RecordingCaptureSource::microphone ? m_micLeadingSilenceFrames : m_systemLeadingSilenceFrames)
            .load();
    }
    // A track's source clock against the recording's, in ppm, as measured so far
    // (read after stop).
    double measuredClockPpm(RecordingCaptureSource source) const
    {
        return (source == RecordingCaptureSource::microphone ? m_micPpm : m_systemPpm).load();
    }

private:
    struct SourceState {
        float level = 0.0f;
        float effectiveGain = 1.0f;
        std::optional<double> lastActivityTime;
    };
    // Where a track stands against the recording's clock (processing queue).
    struct TrackTiming {
        explicit TrackTiming(double rate)
            : clock(rate)
            , resampler(int(std::lround(rate)))
        {
        }
        TrackClock clock;
        DriftResampler resampler;
        // Audio goes through the resampler once the track is timed.
        bool resampling = false;
    };

    void processMono(std::vector<float>&& mono, double sampleRate, RecordingCaptureSource source,
                     std::optional<TimePoint> capturedAt);
    // Writes silence up to where the recording's clock puts `at` when the track
    // has fallen behind it (at stop); false when the write failed.
    bool catchUpWithClock(TimePoint at, RecordingCaptureSource source);
    // Writes out what the track's resampler still holds (at stop).
    void flushResampler(RecordingCaptureSource source);
    TrackTiming& timingOf(RecordingCaptureSource source);
    double nowSeconds() const;
    void emitLevels(bool force);
    void reportInterruptionIfNeeded(const QString& message, const std::optional<AppError>& error);
    void postToMain(std::function<void()> call);
    void noteOverflows();
    void closeStreams();
    PulseRecordStream::Handlers handlersFor(RecordingCaptureSource source);
    // Both log and report a failed write; false when the write failed.
    bool appendToTrack(MonoFileWriter* writer, std::span<const float> samples, RecordingCaptureSource source);
    bool writeSilence(qint64 frames, RecordingCaptureSource source);
    // Promises `source`'s track silent up to `now` (recording seconds) less
    // the margin when it has delivered nothing since then.
    void settleQuietTrack(RecordingCaptureSource source, double now);
    qint64& framesWritten(RecordingCaptureSource source);
    void scheduleOutputCheck();
    QCoro::Task<> followDefaultOutput();
    QCoro::Task<> checkDefaultOutputOnce();
    void handleNoOutput();

    // Lets the server's thread reach the engine only while it exists: a stream
    // may still deliver between its opening and the engine going away.
    struct DeliveryGate {
        std::mutex lock;
        ScreenAudioRecorder* engine = nullptr;
    };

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

    // Where the recording's clock starts; set before the streams open.
    std::optional<TimePoint> m_clockOrigin;
    // Processing queue only.
    qint64 m_micFramesWritten = 0;
    qint64 m_systemFramesWritten = 0;
    // The system output was switched and its new monitor has not delivered yet.
    bool m_systemSwitchPending = false;
    std::atomic<qint64> m_holeFrames{0};
    std::atomic<qint64> m_switchSilenceFrames{0};
    std::atomic<qint64> m_micSilenceFrames{0};
    std::atomic<qint64> m_systemSilenceFrames{0};
    std::atomic<qint64> m_micLeadingSilenceFrames{0};
    std::atomic<qint64> m_systemLeadingSilenceFrames{0};
    TrackTiming m_micTiming;
    TrackTiming m_systemTiming;
    std::vector<float> m_resampled;
    std::atomic<double> m_micPpm{0.0};
    std::atomic<double> m_systemPpm{0.0};
    // What the tracks have settled, for the live encode (processing queue).
    std::shared_ptr<CaptureProgress> m_progress;
    qint64 m_micSilentUntil = 0;
    qint64 m_systemSilentUntil = 0;
    // The track's resampler holds only silence since the promise.
    bool m_micQuietFlushed = false;
    bool m_systemQuietFlushed = false;
    std::shared_ptr<LiveEncoder> m_liveEncoder;

    std::shared_ptr<PulseConnection> m_connection;
    std::unique_ptr<PulseRecordStream> m_systemStream;
    std::unique_ptr<PulseRecordStream> m_micStream;
    QString m_micSourceName;
    QString m_systemSourceName;

    // Main thread: following the default output.
    std::shared_ptr<DeliveryGate> m_gate;
    std::unique_ptr<QObject> m_mainContext;
    std::shared_ptr<char> m_alive;
    QString m_systemSinkName;
    bool m_systemStreamLost = false;
    bool m_outputCheckRunning = false;
    bool m_outputCheckAgain = false;
    bool m_stopping = false;
    int m_outputSwitches = 0;

    // Last member: its thread ends first when the engine goes.
    SerialQueue m_processingQueue;
};

} // namespace kestrova
