#pragma once

#include "model/AuthCallbackOutcome.h"

#include <QString>

namespace kestrova {

// What the application does when it has finished launching and each time it
// is asked to open an address (a second `kestrova <address>`, or the desktop's
// handler for the callback scheme). Main thread only.
namespace AppDelegate {

// Logs "Application did finish launching.": once, when the event loop runs.
void applicationDidFinishLaunching();

// For one opened address: the redacted log line, the usage event, the callback
// metadata when there is any, then the notification the model observes. Every
// address is posted, whatever it is; the answer is what the model made of it.
AuthCallbackOutcome openURL(const QString& address);

} // namespace AppDelegate

} // namespace kestrova
