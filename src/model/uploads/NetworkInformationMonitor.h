#pragma once

#include "model/uploads/NetworkPathMonitoring.h"

#include <QMetaObject>
#include <QObject>

namespace kestrova {

// Reports from Qt's network information (its NetworkManager backend reads the
// system bus). Without a backend, or before the first report, the network
// counts as available; only a connected state (local, site or global) is a
// usable report.
class NetworkInformationMonitor : public NetworkPathMonitoring {
public:
    NetworkInformationMonitor();
    ~NetworkInformationMonitor() override;

    bool isPathSatisfied() const override;
    void start(std::function<void(bool)> onPathUpdate) override;
    void cancel() override;

    // Which backend answers ("networkmanager"), or empty when none loaded.
    QString backendName() const;

private:
    QObject m_context;
    bool m_started = false;
};

} // namespace kestrova
