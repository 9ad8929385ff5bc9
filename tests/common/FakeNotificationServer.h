#pragma once

#include <QDBusConnection>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <memory>

namespace kestrova::test {

class FakeNotificationService;

// A stand-in desktop notification service: records every Notify call and can
// press an action or close a notification as a person would. It answers from a
// thread of its own, so code under test may call it with blocking D-Bus calls
// from the test's thread.
class FakeNotificationServer {
public:
    struct Notification {
        uint id = 0;
        QString applicationName;
        QString summary;
        QString body;
        QStringList actions; // key, label, key, label…
        bool closed = false;
    };

    // Registers the service name and object on `bus`; check registered().
    explicit FakeNotificationServer(QDBusConnection bus,
        QStringList capabilities = {QStringLiteral("body"), QStringLiteral("actions")});
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    bool registered() const { return m_registered; }
    // A snapshot of what was shown so far.
    QList<Notification> notifications() const;
    // Emits ActionInvoked (then NotificationClosed, as servers do) for `id`.
    void invokeAction(uint id, const QString& actionKey);
    void dismiss(uint id);

private:
    friend class FakeNotificationService;
    QDBusConnection m_bus;
    QThread m_thread;
    std::unique_ptr<FakeNotificationService> m_service;
    mutable QMutex m_mutex;
    QStringList m_capabilities;
    QList<Notification> m_notifications;
    uint m_nextId = 0;
    bool m_registered = false;
};

// The object exported on the bus; lives on the server's thread.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotificationService(FakeNotificationServer* owner)
        : m_owner(owner)
    {
    }

public slots:
    uint Notify(const QString& applicationName, uint replacesId, const QString& icon, const QString& summary,
        const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(uint id);
    void invokeAction(uint id, const QString& actionKey);
    void dismiss(uint id);

signals:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);

private:
    FakeNotificationServer* m_owner;
};

} // namespace kestrova::test
