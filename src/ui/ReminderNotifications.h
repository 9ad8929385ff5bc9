#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

namespace kestrova {

class AppModel;
class DesktopNotifications;

// Sends the start-recording reminder also as a desktop notification with the
// prompt's two actions, which call the model's prompt actions; withdraws it
// when the prompt goes or changes.
class ReminderNotifications : public QObject {
    Q_OBJECT
public:
    ReminderNotifications(AppModel* model, std::shared_ptr<DesktopNotifications> notifications, QObject* parent = nullptr);

    uint shownNotificationId() const { return m_id; }

private:
    void promptChanged();
    void withdraw();

    QPointer<AppModel> m_model;
    std::shared_ptr<DesktopNotifications> m_notifications;
    uint m_id = 0;
    QString m_shownMessage;
};

} // namespace kestrova
