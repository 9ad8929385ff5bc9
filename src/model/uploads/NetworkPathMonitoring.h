#pragma once

#include <functional>

namespace kestrova {

// A source of network reports: one after start, then one per change.
class NetworkPathMonitoring {
public:
    virtual ~NetworkPathMonitoring() = default;
    // The latest report says the network can be used.
    virtual bool isPathSatisfied() const = 0;
    // `onPathUpdate` is called on the main thread with every report and
    // whether it is a usable ("reachable") one.
    virtual void start(std::function<void(bool satisfied)> onPathUpdate) = 0;
    virtual void cancel() = 0;
};

} // namespace kestrova
