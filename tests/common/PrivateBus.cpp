/*
 * Starts a dbus-daemon for this object's lifetime, listening on a socket inside its own temporary
 * folder, and keeps the address the daemon prints as its first output line. Any failure along the
 * way leaves the address empty. Each connection handed out by connect() is recorded so the
 * destructor can disconnect it before killing the daemon.
 */
#include "common/PrivateBus.h"

namespace kestrova::test {

PrivateBus::PrivateBus()
{
    if (!m_dir.isValid())
        return;
    // An explicit socket path: the session configuration's own listen address
    // is not unique between test processes started together.
    m_daemon.start(QStringLiteral("dbus-daemon"),
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
            QStringLiteral("--address=unix:path=%1/bus").arg(m_dir.path())});
    if (!m_daemon.waitForStarted(5000) || !m_daemon.waitForReadyRead(5000))
        return;
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
}

QDBusConnection PrivateBus::connect(const QString& name)
{
    // The object's address and a running count keep names distinct between buses, and when a test
    // asks for the same name twice.
    const QString unique = name + QStringLiteral("-%1-%2").arg(quintptr(this)).arg(m_connections.size());
    m_connections.append(unique);
    return QDBusConnection::connectToBus(m_address, unique);
}

} // namespace kestrova::test
