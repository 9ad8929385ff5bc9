#include "foundation/SystemLog.h"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace kestrova {

namespace {

class PlatformSystemLog : public SystemLog {
public:
    PlatformSystemLog()
        : m_journald(::access("/run/systemd/journal/socket", W_OK) == 0)
    {
    }

    void write(Type type, const QString& subsystem, const QString& category, const QString& text) override
    {
        const int priority = type == Type::Error ? LOG_ERR : LOG_NOTICE;
        const QByteArray identifier = subsystem.toUtf8();
        const QByteArray categoryBytes = category.toUtf8();
        const QByteArray message = text.toUtf8();
        if (m_journald
            && sd_journal_send("MESSAGE=%s", message.constData(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                               identifier.constData(), "KESTROVA_CATEGORY=%s", categoryBytes.constData(), nullptr)
                >= 0)
            return;
        writeSyslog(priority, identifier, categoryBytes, message);
    }

private:
    void writeSyslog(int priority, const QByteArray& identifier, const QByteArray& category, const QByteArray& message)
    {
        std::lock_guard lock(m_mutex);
        // openlog keeps the pointer, so the identifier must outlive every call.
        if (identifier != m_identifier) {
            m_identifier = identifier;
            ::openlog(m_identifier.constData(), LOG_PID, LOG_USER);
        }
        ::syslog(priority, "[%s] %s", category.constData(), message.constData());
    }

    const bool m_journald;
    std::mutex m_mutex;
    QByteArray m_identifier;
};

} // namespace

std::shared_ptr<SystemLog> SystemLog::platform()
{
    static const auto log = std::make_shared<PlatformSystemLog>();
    return log;
}

} // namespace kestrova
