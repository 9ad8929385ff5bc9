#pragma once

#include "model/AuthCallbackOutcome.h"

#include <QObject>
#include <QString>

namespace kestrova {

// In-process notifications between the application entry and the model.
class AppNotifications : public QObject {
    Q_OBJECT
public:
    static AppNotifications& shared();

    // "KestrovaAuthCallbackReceived": an address the application was asked to
    // open, as it was received (the sign-in callback's host is compared as
    // written, which a parsed URL no longer shows). Observers run at once, on
    // the poster's thread; the one that handles the address writes what became
    // of it into `outcome` when it is given.
    static constexpr const char* authCallbackReceivedName = "KestrovaAuthCallbackReceived";
    void postAuthCallbackReceived(const QString& address, AuthCallbackOutcome* outcome = nullptr)
    {
        emit authCallbackReceived(address, outcome);
    }

signals:
    void authCallbackReceived(const QString& address, kestrova::AuthCallbackOutcome* outcome);
};

} // namespace kestrova
