/*
 * The four account authentication states and a text name for each.
 */
#pragma once

#include <QString>

namespace kestrova {

enum class AuthState { signedOut, authPending, signedIn, reauthRequired };

inline QString authStateName(AuthState state)
{
    switch (state) {
    case AuthState::signedOut:
        return QStringLiteral("signedOut");
    case AuthState::authPending:
        return QStringLiteral("authPending");
    case AuthState::signedIn:
        return QStringLiteral("signedIn");
    case AuthState::reauthRequired:
        return QStringLiteral("reauthRequired");
    }
    // Reached only for a value outside the four enumerators; it gives an empty string.
    return {};
}

} // namespace kestrova
