/*
 * Queues log lines from any thread and writes them in arrival order from one worker thread, which
 * starts on the first append. append pushes an entry under the mutex. run pops one entry at a time
 * and drops the lock while write creates the folder and appends the line. It then bumps the
 * written count and wakes flush. flush compares that count with the queued count it saw on entry,
 * and destruction sets the stop flag and joins once the queue has drained.
 */
#include "foundation/LogFileWriter.h"

#include "foundation/AppConfiguration.h"
#include "foundation/DateFormatting.h"
#include "foundation/PosixFile.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// mkdir -p; an existing folder is not an error.
std::optional<QString> makeFolder(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // Tries every prefix that ends before a '/' and then the whole path, so "/a/b" tries "/a" then
    // "/a/b". Starting at 1 skips the empty prefix before a leading slash.
    for (qsizetype i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path.at(i) != '/')
            continue;
        const QByteArray prefix = path.left(i);
        if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
            return QStringLiteral("Cannot create folder %1: %2").arg(QFile::decodeName(prefix), errnoText(errno));
    }
    // mkdir also reports EEXIST when a prefix is a plain file, so this stat confirms the final
    // path really is a folder.
    struct stat info {};
    if (::stat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return QStringLiteral("Cannot create folder %1: %2").arg(folder, errnoText(ENOTDIR));
    return std::nullopt;
}

std::optional<QString> appendBytes(const QString& file, const QByteArray& line)
{
    // O_APPEND puts each write at the file's current end even if another writer grew it; a newly
    // created file gets mode 0600.
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return QStringLiteral("Cannot open %1: %2").arg(file, errnoText(errno));
    // The descriptor is closed before any error is reported, so a failed write leaves no open file
    // behind.
    const int error = writeAll(fd, line);
    ::close(fd);
    if (error)
        return QStringLiteral("Cannot write %1: %2").arg(file, errnoText(error));
    return std::nullopt;
}

} // namespace

LogFileWriter::LogFileWriter() = default;

LogFileWriter::~LogFileWriter()
{
    {
        // The flag is set under the lock so the worker cannot miss it between testing its
        // predicate and going to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Not joinable when append was never called, since the thread is only started there.
    if (m_thread.joinable())
        m_thread.join();
}

void LogFileWriter::setFailureHandler(FailureHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_failureHandler = std::move(handler);
}

void LogFileWriter::append(std::shared_ptr<const AppConfiguration> configuration, QString level, QString category,
                           QString message)
{
    bool wasIdle = false;
    {
        std::lock_guard lock(m_mutex);
        // Started under the lock, so two first callers cannot both create a thread.
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        wasIdle = m_queue.empty();
        m_queue.push_back({std::move(configuration), std::move(level), std::move(category), std::move(message)});
        ++m_queued;
    }
    // The writer only sleeps on an empty queue, so only that transition needs a wake-up.
    if (wasIdle)
        m_wake.notify_one();
}

bool LogFileWriter::flush(std::optional<std::chrono::milliseconds> timeout)
{
    std::unique_lock lock(m_mutex);
    // Only lines queued before this point are awaited; with nothing pending m_written already
    // equals m_queued and the wait returns at once.
    const quint64 target = m_queued;
    const auto done = [&] { return m_written >= target; };
    if (!timeout) {
        m_done.wait(lock, done);
        return true;
    }
    // wait_for with a predicate returns the predicate's value, so false means time ran out with
    // lines still unwritten.
    return m_done.wait_for(lock, *timeout, done);
}

QString LogFileWriter::logFilePath(const AppConfiguration& configuration)
{
    return configuration.appSupportDirectory() + QStringLiteral("/logs/app.log");
}

QByteArray LogFileWriter::formatLine(const QString& timestamp, const QString& level, const QString& category,
                                     const QString& message)
{
    return QStringLiteral("[%1] [%2] [%3] %4\n").arg(timestamp, level, category, message).toUtf8();
}

void LogFileWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        // When stopping with work left, the predicate is still true here and the loop keeps
        // writing, so queued lines are not dropped at shutdown.
        if (m_queue.empty())
            return; // stopping with nothing left
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        // The lock is released for the disk work so append and flush never wait on I/O.
        lock.unlock();
        write(entry);
        lock.lock();
        // Counted even when the write failed, so flush still returns for lines that were lost.
        ++m_written;
        m_done.notify_all();
    }
}

void LogFileWriter::write(const Entry& entry)
{
    const QString file = logFilePath(*entry.configuration);
    // The folder is everything before the last slash, the ".../logs" part.
    const QString folder = file.left(file.lastIndexOf(QLatin1Char('/')));
    std::optional<QString> failure = makeFolder(folder);
    if (!failure) {
        // The timestamp is taken when the line is written, not when it was appended.
        const QString timestamp = formatISO8601(std::chrono::system_clock::now());
        failure = appendBytes(file, formatLine(timestamp, entry.level, entry.category, entry.message));
    }
    if (!failure)
        return;
    // The handler is copied under the lock and called outside it, so it may call append or
    // setFailureHandler without deadlocking on m_mutex.
    FailureHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_failureHandler;
    }
    if (handler)
        handler(entry.configuration->bundleIdentifier, *failure);
}

} // namespace kestrova
