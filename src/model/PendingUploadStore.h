#pragma once

#include "model/PendingUploadJob.h"

#include <QString>
#include <memory>

namespace kestrova {

class Clock;

class PendingUploadStoring {
public:
    virtual ~PendingUploadStoring() = default;
    // The queue as stored; empty when there is none or it cannot be read.
    virtual PendingUploadJobs load() = 0;
    // Replaces the stored queue whole, or throws and leaves it as it was.
    virtual void save(const PendingUploadJobs& jobs) = 0;
};

// The queue file "pending_uploads.json": a pretty-printed JSON array with
// sorted keys, written atomically.
class PendingUploadStore : public PendingUploadStoring {
public:
    explicit PendingUploadStore(const QString& baseDirectory, std::shared_ptr<Clock> clock = nullptr);

    const QString& queueFilePath() const { return m_queueFilePath; }

    // Far above any real queue (100,000 jobs take about 36 MB), and a bound on
    // what a file in the queue's place can make the app read.
    static constexpr qsizetype maximumQueueFileSize = 256 * 1024 * 1024;

    // A file that exists but is no regular file (a pipe, a device, a link),
    // is too large, or cannot be read or decoded is renamed to
    // "pending_uploads.json.corrupt-<time>" before anything can overwrite it,
    // so the jobs in it can still be recovered by hand. The first load of a store
    // (at start-up) also removes temporary files that killed saves left behind.
    PendingUploadJobs load() override;
    void removeStaleTemporaryFiles();
    void save(const PendingUploadJobs& jobs) override;

    static QByteArray encode(const PendingUploadJobs& jobs);
    static std::optional<PendingUploadJobs> decode(const QByteArray& data);

private:
    void setAside(const QString& reason);

    QString m_queueFilePath;
    std::shared_ptr<Clock> m_clock;
    bool m_removedStaleTemporaryFiles = false;
};

} // namespace kestrova
