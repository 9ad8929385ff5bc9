#pragma once

// Loopback ports nobody listens on right now, for servers a test starts in
// another process (which must bind them itself) or for a refused connection.

#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <memory>
#include <vector>

namespace kestrova::test {

// `count` different ports: all are held while the next is chosen, so no two
// come out the same.
inline QList<int> freeLoopbackPorts(int count)
{
    std::vector<std::unique_ptr<QTcpServer>> held;
    QList<int> ports;
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, 0))
            return {};
        ports.append(server->serverPort());
        held.push_back(std::move(server));
    }
    return ports;
}

inline int freeLoopbackPort()
{
    const QList<int> ports = freeLoopbackPorts(1);
    return ports.isEmpty() ? 0 : ports.first();
}

} // namespace kestrova::test
