#pragma once

#include "model/AppModelDependencies.h"

#include <functional>
#include <memory>

namespace kestrova {

class DesktopNotifications;

// The real collaborators: settings in the XDG config folder, the Secret
// Service stores, the queue file in the support folder, the sound-server
// capture behind the recording coordinator, logind sleep prevention, the
// autostart entry. `interactive` is false for the headless service, which has
// no display to show the consent notice or the access alert on.
AppModelDependencies makeDefaultAppModelDependencies(const AppConfiguration& configuration, bool interactive);

// The sign-in announcement of the app without its tray interface: a log line
// and a desktop notification through `notifications`.
std::function<std::shared_ptr<AuthSuccessPresenting>()> makeNotifyingAuthSuccessPresenter(
    const QString& appDisplayName, std::shared_ptr<DesktopNotifications> notifications);

} // namespace kestrova
