#pragma once

#include <QString>
#include <QtGlobal>
#include <mutex>
#include <span>

namespace kestrova {

// Writes one mono track: a WAV file of 32-bit IEEE float samples. Appends may come
// from any thread; one lock per writer serialises them. The file is completed and
// closed when the writer is destroyed.
//
// A track must survive the process dying or the power failing mid-recording, so
// the writer rewrites the WAV header and syncs the file to disk every
// `syncIntervalSeconds` of audio: a crash loses at most that much. 0 turns this
// off (the header is then only right once the writer is destroyed).
//
// Errors: "MonoFileWriter" -1 "Unable to create audio format" (a sample rate the
// file cannot hold), -2 "Unable to allocate PCM buffer" (more than 2^32-1
// samples in one append); file failures keep the system's or libsndfile's domain.
class MonoFileWriter {
public:
    static constexpr double defaultSyncIntervalSeconds = 1.0;

    MonoFileWriter(const QString& url, double sampleRate, double syncIntervalSeconds = defaultSyncIntervalSeconds);
    ~MonoFileWriter();
    MonoFileWriter(const MonoFileWriter&) = delete;
    MonoFileWriter& operator=(const MonoFileWriter&) = delete;

    void append(std::span<const float> samples);

    qint64 framesWritten() const;
    const QString& url() const { return m_url; }
    double sampleRate() const { return m_sampleRate; }

private:
    void syncToDisk();

    QString m_url;
    double m_sampleRate;
    qint64 m_syncIntervalFrames;
    mutable std::mutex m_lock;
    int m_fd = -1;
    void* m_file = nullptr; // SNDFILE*
    qint64 m_framesWritten = 0;
    qint64 m_framesSinceSync = 0;
};

} // namespace kestrova
