#pragma once

#include <QString>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kestrova {

struct AppConfiguration;

// Appends log lines to "<support folder>/logs/app.log" on one serial background
// thread, so callers never wait for disk. Each line is opened, appended and
// closed on its own: the file may be moved or deleted at any time and the next
// line starts a new one. A line that cannot be written is lost and reported
// once to the failure handler.
class LogFileWriter {
public:
    // (subsystem, error description)
    using FailureHandler = std::function<void(const QString&, const QString&)>;

    LogFileWriter();
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    void setFailureHandler(FailureHandler handler);
    void append(std::shared_ptr<const AppConfiguration> configuration, QString level, QString category,
                QString message);
    // Waits until every line queued before the call is done; false on timeout.
    bool flush(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    static QString logFilePath(const AppConfiguration& configuration);
    // "[timestamp] [level] [category] message\n", timestamp in UTC without fractions.
    static QByteArray formatLine(const QString& timestamp, const QString& level, const QString& category,
                                 const QString& message);

private:
    struct Entry {
        std::shared_ptr<const AppConfiguration> configuration;
        QString level;
        QString category;
        QString message;
    };

    void run();
    void write(const Entry& entry);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Entry> m_queue;
    quint64 m_queued = 0;
    quint64 m_written = 0;
    bool m_stopping = false;
    FailureHandler m_failureHandler;
    std::thread m_thread;
};

} // namespace kestrova
