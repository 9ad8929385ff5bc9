#pragma once

#include <QString>
#include <memory>

namespace kestrova {

// The operating system's log: journald, or syslog where journald is absent.
class SystemLog {
public:
    enum class Type { Default, Error };

    virtual ~SystemLog() = default;
    // `subsystem` is the syslog identifier; `category` travels as a field.
    virtual void write(Type type, const QString& subsystem, const QString& category, const QString& text) = 0;

    static std::shared_ptr<SystemLog> platform();
};

} // namespace kestrova
