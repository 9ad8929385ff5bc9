#pragma once

#include <QObject>
#include <QUrl>

namespace kestrova {

// In-process notifications between the application entry and the model.
class AppNotifications : public QObject {
    Q_OBJECT
public:
    static AppNotifications& shared();

    // "KestrovaAuthCallbackReceived": a URL the application was asked to open.
    static constexpr const char* authCallbackReceivedName = "KestrovaAuthCallbackReceived";
    void postAuthCallbackReceived(const QUrl& url) { emit authCallbackReceived(url); }

signals:
    void authCallbackReceived(const QUrl& url);
};

} // namespace kestrova
