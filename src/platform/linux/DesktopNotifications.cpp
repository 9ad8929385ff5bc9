/*
 * Sends desktop notifications to the freedesktop notification service over D-Bus and passes its
 * ActionInvoked and NotificationClosed signals on as Qt signals. The constructor subscribes to
 * both signals once. notify records each id the service returns in m_shown; onActionInvoked
 * forwards only ids in that set, and onNotificationClosed removes the id before forwarding it. As
 * a result, close and both outgoing signals concern only notifications this object showed. The
 * capability query is cached after its first valid reply.
 */
#include "platform/linux/DesktopNotifications.h"

#include "foundation/AppLogger.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

namespace kestrova {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    // Without a connection no signal is subscribed, and isAvailable reports false, so every other
    // call returns early.
    if (!m_bus.isConnected())
        return;
    // Naming the service makes the bus deliver these signals only when they come
    // from the name's current owner, not from any client that emits them.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
        SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
        SLOT(onNotificationClosed(uint, uint)));
}

bool DesktopNotifications::isAvailable() const
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    // An invalid reply reads as false here, so the activatable list is still checked.
    if (m_bus.interface()->isServiceRegistered(kService).value())
        return true;
    // A service that is not running but that D-Bus can start on demand counts as available, since
    // the Notify call would start it.
    const QDBusReply<QStringList> activatable = m_bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(kService);
}

bool DesktopNotifications::supportsActions() const
{
    // Only a valid reply is cached; an unavailable service or a failed call returns false and is
    // asked again next time.
    if (m_supportsActions)
        return *m_supportsActions;
    if (!isAvailable())
        return false;
    const QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    const QDBusReply<QStringList> reply = m_bus.call(call, QDBus::Block, m_callTimeoutMs);
    if (!reply.isValid())
        return false;
    m_supportsActions = reply.value().contains(QStringLiteral("actions"));
    return *m_supportsActions;
}

uint DesktopNotifications::notify(const QString& summary, const QString& body,
    const QList<QPair<QString, QString>>& actions)
{
    if (!isAvailable())
        return 0;
    QStringList flatActions;
    // Pairs are flattened into the alternating key, label list that Notify expects, e.g. {("open",
    // "Open")} becomes ["open", "Open"].
    if (!actions.isEmpty() && supportsActions()) {
        for (const auto& [key, label] : actions)
            flatActions << key << label;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Notify takes app name, replaces id, icon, summary, body, actions, hints and timeout in this
    // order; replaces id 0 asks for a new notification and -1 leaves the timeout to the server.
    call << m_applicationName << uint(0) << m_applicationIcon << summary << body << flatActions << QVariantMap() << int(-1);
    const QDBusReply<uint> reply = m_bus.call(call, QDBus::Block, m_callTimeoutMs);
    if (!reply.isValid()) {
        AppLogger::warn(AppLogger::Category::Ui,
            QStringLiteral("Desktop notification could not be shown: ") + reply.error().message());
        return 0;
    }
    // Recording the id lets close and both slots ignore notifications that other applications show
    // through the same service.
    m_shown.insert(reply.value());
    return reply.value();
}

void DesktopNotifications::close(uint id)
{
    // Ids never shown, or already reported closed, are not sent; the NoBlock call does not wait,
    // and the closed signal comes later from NotificationClosed.
    if (!m_shown.contains(id) || !m_bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    call << id;
    m_bus.call(call, QDBus::NoBlock);
}

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey)
{
    if (m_shown.contains(id))
        emit actionInvoked(id, actionKey);
}

void DesktopNotifications::onNotificationClosed(uint id, uint)
{
    // remove returns true only once per id, so a repeated close signal emits once and later action
    // signals for that id are dropped.
    if (m_shown.remove(id))
        emit closed(id);
}

} // namespace kestrova
