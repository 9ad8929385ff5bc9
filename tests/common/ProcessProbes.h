#pragma once

// What a test can ask the system about a server or a process it started.
#include <QFile>
#include <QString>
#include <QTcpSocket>

namespace kestrova::test {

// Something accepts connections on 127.0.0.1:port.
inline bool answersOnLoopback(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(2000);
}

// Gone, or only a zombie waiting for its parent.
inline bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

} // namespace kestrova::test
