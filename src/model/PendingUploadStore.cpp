/*
 * Keeps the upload queue in one JSON file under a base directory. load reads it through a
 * size-capped regular-file read and decodes it all-or-nothing; on any refusal or decode failure it
 * tries to move the file aside and returns an empty queue. save creates the folder and writes the
 * encoded array atomically. The first load on a store also sweeps temporary files left by
 * interrupted saves, and a flag keeps later loads from sweeping again. The Clock supplies the
 * sweep's cutoff and the time used to name a file that is set aside.
 */
#include "model/PendingUploadStore.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/AtomicFile.h"
#include "foundation/Clock.h"
#include "foundation/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>

namespace kestrova {

// A null clock falls back to the system clock, so the sweep and setAside always have a clock to
// ask for the time.
PendingUploadStore::PendingUploadStore(const QString& baseDirectory, std::shared_ptr<Clock> clock)
    : m_queueFilePath(QDir(baseDirectory).filePath(QStringLiteral("pending_uploads.json")))
    , m_clock(clock ? std::move(clock) : Clock::system())
{
}

QByteArray PendingUploadStore::encode(const PendingUploadJobs& jobs)
{
    // Jobs keep their list order in the array, so the queue reads back in the order it was saved.
    QJsonArray array;
    for (const auto& job : jobs)
        array.append(job.toJson());
    // QJsonObject keeps its keys sorted, so the indented output has them in order.
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

std::optional<PendingUploadJobs> PendingUploadStore::decode(const QByteArray& data)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    // Decoding is all-or-nothing. A parse error, a top-level value that is not an array, any
    // element that is not an object, or any object that fromJson rejects makes the whole queue
    // undecodable instead of dropping one job; load then sets the file aside.
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
    PendingUploadJobs jobs;
    jobs.reserve(array.size());
    for (const QJsonValue& value : array) {
        if (!value.isObject())
            return std::nullopt;
        auto job = PendingUploadJob::fromJson(value.toObject());
        if (!job)
            return std::nullopt;
        jobs.append(std::move(*job));
    }
    return jobs;
}

void PendingUploadStore::removeStaleTemporaryFiles()
{
    // Saves write "pending_uploads.json.tmp-XXXXXX" and rename it over the file;
    // a save killed before the rename leaves it behind. One older than a minute
    // belongs to no save still running.
    const QFileInfo queue(m_queueFilePath);
    // The glob below also accepts any suffix after the dash. This pattern narrows removal to
    // exactly six letters or digits, the form of the temporary names.
    static const QRegularExpression ours(QStringLiteral("^pending_uploads\\.json\\.tmp-[A-Za-z0-9]{6}$"));
    // Example: at 12:00:30 the cutoff is 11:59:30, so a temporary file last modified at 11:59:29
    // is removed and one from 11:59:31 is kept, since a save may still be writing it.
    const QDateTime cutoff = m_clock->now().addSecs(-60);
    // Hidden is included so matching names are not skipped where they would count as hidden;
    // NoSymLinks keeps removal from acting on a link.
    const QFileInfoList candidates = QDir(queue.absolutePath())
                                         .entryInfoList({QStringLiteral("pending_uploads.json.tmp-*")},
                                                        QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& candidate : candidates) {
        if (ours.match(candidate.fileName()).hasMatch() && candidate.lastModified() < cutoff)
            QFile::remove(candidate.absoluteFilePath());
    }
}

PendingUploadJobs PendingUploadStore::load()
{
    // The flag is set before the sweep runs, so the sweep happens on the first load only, even
    // when it finds nothing.
    if (!m_removedStaleTemporaryFiles) {
        m_removedStaleTemporaryFiles = true;
        removeStaleTemporaryFiles();
    }
    const RegularFileRead file = readRegularFile(m_queueFilePath, maximumQueueFileSize);
    // A missing file is the normal empty queue and is left alone. Only a file that exists but is
    // refused, or cannot be decoded, is set aside.
    if (file.outcome == RegularFileRead::Outcome::missing)
        return {};
    if (file.isRefused()) {
        setAside(file.reason);
        return {};
    }
    // A file that is read but does not decode is moved out of the way too, so the next save cannot
    // overwrite the jobs in it.
    auto jobs = decode(file.data);
    if (!jobs) {
        setAside(QStringLiteral("the content could not be decoded"));
        return {};
    }
    return *jobs;
}

void PendingUploadStore::setAside(const QString& reason)
{
    QString failure;
    // moveFileAside returns an empty path on failure and writes its reason into failure. The log
    // then names the pattern the file would have taken, because there is no real target.
    const QString target = moveFileAside(m_queueFilePath, m_clock->now(), &failure);
    if (!target.isEmpty()) {
        AppLogger::error(AppLogger::Category::Uploads,
            QStringLiteral("Pending uploads file is unreadable (%1); moved it aside to %2. The queue starts empty.")
                .arg(reason, target));
    } else {
        AppLogger::error(AppLogger::Category::Uploads,
            QStringLiteral("Pending uploads file is unreadable (%1) and could not be moved aside to %2.")
                .arg(reason + QStringLiteral("; ") + failure, m_queueFilePath + QStringLiteral(".corrupt-*")));
    }
}

void PendingUploadStore::save(const PendingUploadJobs& jobs)
{
    const QString folder = QFileInfo(m_queueFilePath).absolutePath();
    // mkpath also succeeds when the folder already exists. A failure throws before anything is
    // written, so the stored queue stays as it was.
    if (!QDir().mkpath(folder))
        throw AppError(QStringLiteral("PendingUploadStore"), -1, QStringLiteral("Cannot create folder ") + folder);
    // The whole array is encoded before the write starts, so an encoding step never leaves a
    // half-written file.
    writeFileAtomically(m_queueFilePath, encode(jobs));
}

} // namespace kestrova
