/*
 * Both checks finish at once with true; nothing is asked on this platform.
 */
#include "platform/linux/Permissions.h"

namespace kestrova {

QCoro::Task<bool> Permissions::ensureMicrophonePermission()
{
    co_return true;
}

QCoro::Task<bool> Permissions::ensureScreenRecordingPermission()
{
    co_return true;
}

} // namespace kestrova
