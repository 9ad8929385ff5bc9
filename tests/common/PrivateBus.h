#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace kestrova::test {

// A D-Bus daemon of the test's own, on a socket in a temporary folder, so
// well-known names are free even while other test processes run beside it.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !m_address.isEmpty(); }
    // For DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS of a child process.
    const QString& address() const { return m_address; }
    // A new named connection to the bus; closed when the bus goes.
    QDBusConnection connect(const QString& name);

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

} // namespace kestrova::test
