#pragma once

#include <QString>

namespace kestrova {

// What became of an address handed to the application.
struct AuthCallbackOutcome {
    bool accepted = false;
    // Why it was refused, or what happens next; never carries a code, token or state.
    QString message;
};

} // namespace kestrova
