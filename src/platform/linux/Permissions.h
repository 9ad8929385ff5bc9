#pragma once

#include <QCoro/QCoroTask>

namespace kestrova {

// The sound server grants every local client its microphones and output
// monitors, so outside a sandbox there is nothing to ask for; the checks keep
// their asynchronous shape so callers stay the same if a gate appears.
class Permissions {
public:
    static QCoro::Task<bool> ensureMicrophonePermission();
    static QCoro::Task<bool> ensureScreenRecordingPermission();

    Permissions() = delete;
};

} // namespace kestrova
