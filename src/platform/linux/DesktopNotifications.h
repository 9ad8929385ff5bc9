#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <optional>

namespace kestrova {

// A client of the desktop's notification service (org.freedesktop.Notifications).
// Every call is safe without a service: nothing is shown and 0 is returned.
// Action and close signals are taken only from the owner of the service name
// and only for notifications this object showed.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // The name shown by the notification service as the sender.
    void setApplicationName(const QString& name) { m_applicationName = name; }
    void setApplicationIcon(const QString& iconName) { m_applicationIcon = iconName; }
    // How long a call to the service may block; the service answers at once in practice.
    void setCallTimeoutMs(int milliseconds) { m_callTimeoutMs = milliseconds; }

    // A notification service is running or can be started on the bus.
    bool isAvailable() const;
    // The service shows action buttons ("actions" among its capabilities).
    bool supportsActions() const;

    // `actions` are (key, label) pairs; they are left out when the service
    // cannot show them. Returns the notification's id, or 0 when nothing was shown.
    uint notify(const QString& summary, const QString& body, const QList<QPair<QString, QString>>& actions = {});
    void close(uint id);

signals:
    void actionInvoked(uint id, const QString& actionKey);
    void closed(uint id);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
    QString m_applicationName = QStringLiteral("Kestrova");
    QString m_applicationIcon;
    int m_callTimeoutMs = 3000;
    mutable std::optional<bool> m_supportsActions;
    QSet<uint> m_shown;
};

} // namespace kestrova
