#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace kestrova {

// Tells which meeting application, if any, is in front or running, and when
// another application comes forward (a window activated, a call application
// opening or closing its sound streams).
class MeetingApplicationFinding {
public:
    virtual ~MeetingApplicationFinding() = default;
    // Called on the main thread; never for our own windows or streams.
    std::function<void()> onOtherApplicationActivated;
    virtual std::optional<QString> currentMeetingAppBundleID() = 0;
};

} // namespace kestrova
