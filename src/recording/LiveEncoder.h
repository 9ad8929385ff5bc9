#pragma once

#include "recording/CaptureProgress.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/TrackRecovery.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrova {

namespace AudioTranscoder {
class StreamEncoder;
}

// Makes the three encodes of a recording while it is being recorded, so that
// at stop only its last seconds are left: the microphone, the system audio and
// the two paired (microphone left, system right, the shorter continuing with
// silence), each read from its capture track as the finish reads it, into
// temporary files. A worker thread follows what the capture has settled
// (CaptureProgress) a few seconds behind; the tracks are only read.
//
// Failures (a track that cannot be read, an encoder error, a full disk) stop
// the live encode; finish() then throws and the recording is finished from its
// tracks instead. Errors: "LiveEncoder" -1 with the cause.
class LiveEncoder {
public:
    enum class Output { microphone, system, stereo };

    struct Options {
        qint64 sampleRate = 48000;
        qint64 bitRate = 128000;
        // How often the worker looks at the tracks, and how much settled
        // audio it waits for before it encodes.
        std::chrono::milliseconds interval{1000};
        qint64 batchFrames = 2 * 48000;
        // More than this still to encode at finish (in the encode furthest
        // behind) and the live encode is given up.
        double maxBehindSeconds = 60.0;
        // No worker: the owner calls encodeSettled() itself.
        bool worker = true;
        // Called before every write to an encoder; may throw, as a failing
        // encoder or disk would.
        std::function<void(Output)> beforeWrite;
    };

    // What finish() made, under temporaryPath(): a source encode only when its
    // track holds audio.
    struct Finished {
        bool microphone = false;
        bool system = false;
        qint64 stereoFrames = 0;
        // Seconds of audio (the longest of the three) encoded at finish.
        double tailSeconds = 0;
        // Time each encode took to complete at finish, by Output.
        double seconds[3] = {0, 0, 0};
    };

    LiveEncoder(RecordingSessionPaths session, std::shared_ptr<const CaptureProgress> progress, Options options);
    // Stops the worker and removes the temporary files.
    ~LiveEncoder();
    LiveEncoder(const LiveEncoder&) = delete;
    LiveEncoder& operator=(const LiveEncoder&) = delete;

    // Encodes whatever the tracks have settled beyond the last batch.
    void encodeSettled();

    // The capture has closed the tracks, whose frames `mic` and `system`
    // locate (as the finish reads them). Encodes the rest and completes the
    // three files, synced to disk. Throws when the live encode failed or is too
    // far behind; the temporary files are then removed.
    Finished finish(const CaptureTrackLayout& mic, const CaptureTrackLayout& system);

    // Removes the temporary files.
    void discard();

    // The frames each encode has taken so far.
    qint64 framesEncoded(Output output) const;
    // Processor time the worker has spent encoding, in seconds.
    double workerCpuSeconds() const { return double(m_workerCpuNs.load()) / 1e9; }
    const RecordingSessionPaths& session() const { return m_session; }

    static QString temporaryPath(const RecordingSessionPaths& session, Output output);
    static void removeTemporaryFiles(const RecordingSessionPaths& session);

    // A stopped capture leaves its live encode here for the finish of the
    // same session folder to take; one at a time (an older one is discarded).
    static void handOver(std::shared_ptr<LiveEncoder> encoder);
    static std::shared_ptr<LiveEncoder> claim(const QString& sessionDirectory);

private:
    struct Encode;
    struct Limits {
        qint64 mic = 0;
        qint64 system = 0;
        qint64 stereo = 0;
        // Frames in each file; beyond them, up to `stereo`, the pairing reads silence.
        qint64 micInFile = 0;
        qint64 systemInFile = 0;
    };
    void run();
    void stopWorker();
    void encodeUpTo(const Limits& limits, bool all);
    void encodeOutput(Output output, const Limits& limits, qint64 batch);
    void encodeMono(Encode& encode, int fd, qint64 dataOffset, qint64 end);
    void encodeStereo(qint64 end, qint64 micInFile, qint64 systemInFile);
    void readTrack(int fd, qint64 dataOffset, qint64 from, qint64 frames, float* into);
    void ensureOpen(Output track);

    RecordingSessionPaths m_session;
    std::shared_ptr<const CaptureProgress> m_progress;
    Options m_options;

    mutable std::mutex m_lock; // the encodes below
    std::unique_ptr<Encode> m_mic;
    std::unique_ptr<Encode> m_system;
    std::unique_ptr<Encode> m_stereo;
    int m_micFd = -1;
    int m_systemFd = -1;
    qint64 m_micDataOffset = -1;
    qint64 m_systemDataOffset = -1;
    std::optional<QString> m_failure;
    std::vector<float> m_left;
    std::vector<float> m_right;

    std::mutex m_workerLock;
    std::condition_variable m_wake;
    bool m_stopWorker = false;
    std::thread m_worker;
    std::atomic<qint64> m_workerCpuNs{0};
};

} // namespace kestrova
