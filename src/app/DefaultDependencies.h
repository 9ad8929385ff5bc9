#pragma once

#include "model/AppModelDependencies.h"

namespace kestrova {

// The real collaborators: settings in the XDG config folder, the Secret
// Service stores, the queue file in the support folder, the sound-server
// capture behind the recording coordinator, logind sleep prevention, the
// autostart entry. `interactive` is false for the headless service, which has
// no display to show the consent notice or the access alert on.
AppModelDependencies makeDefaultAppModelDependencies(const AppConfiguration& configuration, bool interactive);

} // namespace kestrova
