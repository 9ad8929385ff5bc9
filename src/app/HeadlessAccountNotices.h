#pragma once

#include "model/ModelCollaborators.h"

#include <functional>

namespace kestrova {

// Without the tray's panel the sign-in announcement becomes a log line and,
// where a notification service runs on the session bus, a desktop notification.
class HeadlessAuthSuccessPresenter : public AuthSuccessPresenting {
public:
    // Shows a desktop notification; returns its id, 0 when none was shown.
    using Notify = std::function<uint(const QString& summary, const QString& body)>;
    using Close = std::function<void(uint id)>;

    HeadlessAuthSuccessPresenter(QString appDisplayName, Notify notify = {}, Close close = {});
    void show(const QString& message) override;
    void hide() override;

private:
    QString m_appDisplayName;
    Notify m_notify;
    Close m_close;
    uint m_shownID = 0;
};

} // namespace kestrova
