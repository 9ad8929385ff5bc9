#pragma once

#include "detection/SpeechActivityEvaluator.h"
#include "foundation/Clock.h"
#include "model/ModelCollaborators.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

struct pa_stream;
struct pa_context;

namespace kestrova {

class PulseConnection;

// Listens to what the default output plays (its monitor on the sound server),
// at the least the server offers: 16 000 Hz mono float in fragments of about
// 100 ms, and the output may suspend while nothing plays. One RMS level per
// fragment feeds the speech evaluator. Follows the default output when it
// changes. start() and stop() run on the main thread; the levels are computed
// on the sound server's thread.
class SystemAudioActivityMonitor : public QObject, public AudioActivityMonitoring {
    Q_OBJECT
public:
    SystemAudioActivityMonitor(float speechThreshold, double sustainedDuration, double resetDelay,
                               std::shared_ptr<Clock> clock = Clock::system(), QObject* parent = nullptr);
    ~SystemAudioActivityMonitor() override;

    void start() override;
    void stop() override;

    bool isRunning() const { return m_isRunning; }
    // The monitor source being listened to; empty while idle.
    QString sourceName() const { return m_sourceName; }
    // Fragments analysed so far (for the benchmark and tests).
    quint64 fragmentCount() const;

    static constexpr int sampleRate = 16000;
    static constexpr int fragmentMilliseconds = 100;
    static inline const QString streamName = QStringLiteral("Kestrova call detection");

    // Checked before every start, never asking the user. The sound server lets
    // every local client record an output's monitor, so on Linux this is
    // always granted; a sandboxed build may gate it on a portal.
    std::function<bool()> screenCaptureAccessGranted = [] { return true; };
    // One output to listen to instead of the default (which is followed).
    QString outputName;

signals:
    // After each start attempt settles and after the stream stops or moves;
    // lets tests wait without polling the server.
    void stateChanged();

private:
    QCoro::Task<> startStream(quint64 generation);
    QCoro::Task<> followDefaultOutput(quint64 generation);
    void openStreamLocked(const QString& sourceName);
    void closeStreamLocked();
    // Interleaved stereo frames.
    void handleFragment(const float* samples, size_t frames);
    static constexpr int monitorChannels = 2;
    void handleStreamStopped(quint64 generation, quint64 serial);
    void handleConnectionLost(quint64 generation);
    void goIdle();
    void awaitAnotherDefaultOutput(quint64 generation);
    void handleServerEvent(quint64 generation);
    void teardownConnection();
    void resetEvaluator();
    void publish(bool active);


    float m_speechThreshold;
    double m_sustainedDuration;
    double m_resetDelay;
    std::shared_ptr<Clock> m_clock;

    // Main-thread state.
    bool m_isRunning = false;
    bool m_isStarting = false;
    std::atomic<quint64> m_generation{0}; // bumped by stop(); work of an older one gives up
    QString m_sourceName;
    std::shared_ptr<PulseConnection> m_connection;
    bool m_followingOutput = false;
    bool m_outputChangedAgain = false;
    bool m_streamLost = false; // the stream ended; the default output is looked up again
    // How long a lost stream waits for the server to name another default
    // output before the monitor goes idle.
    static constexpr int anotherOutputWaitMs = 3000;
    // A stream the server ended while its output stays (a session manager may
    // end one it cannot keep linked) is opened there again, a few times in a
    // row at most: one that keeps ending marks an output on its way out.
    // A stream that lasts anotherOutputWaitMs clears the count.
    static constexpr int sameOutputReopenLimit = 3;
    int m_sameOutputReopens = 0;

    // Touched on the server's thread, under the server's lock.
    pa_stream* m_stream = nullptr;
    quint64 m_streamSerial = 0; // which stream a queued stop report is about

    // The evaluator is fed on the server's thread and reset from the main
    // thread; this lock keeps the two apart.
    mutable std::mutex m_evaluatorMutex;
    std::optional<SpeechActivityEvaluator> m_evaluator;
    quint64 m_fragments = 0;
};

// The monitor the model holds: forwards the system monitor's reports, and
// after stop() always reports false once, whatever the state was.
class AudioActivityMonitor : public QObject, public AudioActivityMonitoring {
    Q_OBJECT
public:
    explicit AudioActivityMonitor(std::shared_ptr<AudioActivityMonitoring> systemMonitor, QObject* parent = nullptr);
    ~AudioActivityMonitor() override;

    void start() override;
    void stop() override;

    AudioActivityMonitoring* systemMonitor() const { return m_systemMonitor.get(); }

private:
    std::shared_ptr<AudioActivityMonitoring> m_systemMonitor;
};

} // namespace kestrova
