/*
 * Sends log lines to journald when its socket is writable, otherwise to syslog through /dev/log,
 * and drops them when neither is writable. write() asks currentTarget() which log to use; that
 * answer is rechecked at most every five seconds. write() then tries sd_journal_send and falls
 * back to writeSyslog if the journal refuses the line. platform() creates one instance on first
 * use, and every caller shares it.
 */
#include "foundation/SystemLog.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace kestrova {

namespace {

class PlatformSystemLog : public SystemLog {
public:
    void write(Type type, const QString& subsystem, const QString& category, const QString& text) override
    {
        const Target target = currentTarget();
        if (target == Target::None)
            return;
        // Only two priorities are used: errors as LOG_ERR, and everything else as LOG_NOTICE.
        const int priority = type == Type::Error ? LOG_ERR : LOG_NOTICE;
        const QByteArray identifier = subsystem.toUtf8();
        const QByteArray categoryBytes = category.toUtf8();
        const QByteArray message = text.toUtf8();
        // A negative result from sd_journal_send falls through to syslog, so the line is still
        // written.
        if (target == Target::Journal
            && sd_journal_send("MESSAGE=%s", message.constData(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                               identifier.constData(), "KESTROVA_CATEGORY=%s", categoryBytes.constData(), nullptr)
                >= 0)
            return;
        writeSyslog(priority, identifier, categoryBytes, message);
    }

private:
    enum class Target { Journal, Syslog, None };

    // Which log listens, looked up again every few seconds: without a listener
    // each syslog() call would pay for a failed connect.
    Target currentTarget()
    {
        const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        // Once the stored check time has passed, the sockets are probed again; between checks the
        // stored answer is reused. Concurrent callers may both probe, and each stores the target
        // it found.
        if (now >= m_nextCheckMs.load(std::memory_order_relaxed)) {
            Target target = Target::None;
            if (::access("/run/systemd/journal/socket", W_OK) == 0)
                target = Target::Journal;
            else if (::access("/dev/log", W_OK) == 0)
                target = Target::Syslog;
            m_target.store(target, std::memory_order_relaxed);
            m_nextCheckMs.store(now + 5000, std::memory_order_relaxed);
        }
        return m_target.load(std::memory_order_relaxed);
    }

    void writeSyslog(int priority, const QByteArray& identifier, const QByteArray& category, const QByteArray& message)
    {
        // The mutex covers m_identifier together with the openlog and syslog calls, so one thread
        // cannot swap the identifier while another writes.
        std::lock_guard lock(m_mutex);
        // openlog keeps the pointer, so the identifier must outlive every call.
        if (identifier != m_identifier) {
            // The copy held in m_identifier is the buffer openlog points at; it is replaced only
            // together with a new openlog call.
            m_identifier = identifier;
            ::openlog(m_identifier.constData(), LOG_PID, LOG_USER);
        }
        ::syslog(priority, "[%s] %s", category.constData(), message.constData());
    }

    std::atomic<qint64> m_nextCheckMs{0};
    std::atomic<Target> m_target{Target::None};
    std::mutex m_mutex;
    QByteArray m_identifier;
};

} // namespace

// A function-local static, so the first call creates the log and later calls share it.
std::shared_ptr<SystemLog> SystemLog::platform()
{
    static const auto log = std::make_shared<PlatformSystemLog>();
    return log;
}

} // namespace kestrova
