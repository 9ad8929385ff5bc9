/*
 * Provides one process-wide AppNotifications instance, created on first use.
 */
#include "model/AppNotifications.h"

namespace kestrova {

AppNotifications& AppNotifications::shared()
{
    static AppNotifications instance;
    return instance;
}

} // namespace kestrova
