/*
 * Implements the fake notification server. The owner keeps the recorded notifications, the id
 * counter and the mutex, while the service object lives on the owner's own thread, is exported on
 * the bus and answers calls there. Registration, teardown and the test's invokeAction and dismiss
 * all run on that thread through blocking queued calls, so each returns only once the work there
 * is done.
 */
#include "common/FakeNotificationServer.h"

#include <QMetaObject>
#include <QMutexLocker>

namespace kestrova::test {

FakeNotificationServer::FakeNotificationServer(QDBusConnection bus, QStringList capabilities)
    : m_bus(std::move(bus))
    , m_service(std::make_unique<FakeNotificationService>(this))
    , m_capabilities(std::move(capabilities))
{
    // The thread must run before the blocking calls below, since they wait on its event loop.
    m_thread.start();
    m_service->moveToThread(&m_thread);
    // The bus makes a signal relay as a child of the object: register from its thread.
    QMetaObject::invokeMethod(
        m_service.get(),
        [this] {
            // Stays false when the bus is disconnected or any step fails; the service name is
            // claimed only after the object registered.
            m_registered = m_bus.isConnected()
                && m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_service.get(),
                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
                && m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
        },
        Qt::BlockingQueuedConnection);
}

FakeNotificationServer::~FakeNotificationServer()
{
    QMetaObject::invokeMethod(
        m_service.get(),
        [this] {
            if (m_registered) {
                m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
                m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
            }
            // Released first so the unique_ptr does not delete the service a second time on the
            // test's thread.
            delete m_service.release();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

QList<FakeNotificationServer::Notification> FakeNotificationServer::notifications() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy taken under the lock, so later Notify calls leave the caller's list
    // unchanged.
    return m_notifications;
}

void FakeNotificationServer::invokeAction(uint id, const QString& actionKey)
{
    QMetaObject::invokeMethod(m_service.get(), "invokeAction", Qt::BlockingQueuedConnection, Q_ARG(uint, id),
        Q_ARG(QString, actionKey));
}

void FakeNotificationServer::dismiss(uint id)
{
    QMetaObject::invokeMethod(m_service.get(), "dismiss", Qt::BlockingQueuedConnection, Q_ARG(uint, id));
}

uint FakeNotificationService::Notify(const QString& applicationName, uint replacesId, const QString&,
    const QString& summary, const QString& body, const QStringList& actions, const QVariantMap&, int)
{
    QMutexLocker lock(&m_owner->m_mutex);
    FakeNotificationServer::Notification n;
    // A nonzero replacesId appends another entry with that id instead of updating the old one;
    // otherwise ids count up from 1.
    n.id = replacesId != 0 ? replacesId : ++m_owner->m_nextId;
    n.applicationName = applicationName;
    n.summary = summary;
    n.body = body;
    n.actions = actions;
    m_owner->m_notifications.append(n);
    return n.id;
}

QStringList FakeNotificationService::GetCapabilities()
{
    QMutexLocker lock(&m_owner->m_mutex);
    return m_owner->m_capabilities;
}

QString FakeNotificationService::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    vendor = QStringLiteral("Kestrova tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

void FakeNotificationService::CloseNotification(uint id)
{
    dismiss(id);
}

void FakeNotificationService::invokeAction(uint id, const QString& actionKey)
{
    // The action signal goes out before the close.
    emit ActionInvoked(id, actionKey);
    dismiss(id);
}

void FakeNotificationService::dismiss(uint id)
{
    bool closedNow = false;
    {
        QMutexLocker lock(&m_owner->m_mutex);
        for (auto& n : m_owner->m_notifications) {
            // Closes every open entry with this id; NotificationClosed is emitted only if one was
            // still open, so a repeat or unknown id emits nothing.
            if (n.id == id && !n.closed) {
                n.closed = true;
                closedNow = true;
            }
        }
    }
    if (closedNow)
        emit NotificationClosed(id, 2);
}

} // namespace kestrova::test
