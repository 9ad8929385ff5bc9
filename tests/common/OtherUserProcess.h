#pragma once

// Sockets of another user in a Qt test: a listener or a client run as the
// test's other user (OtherUser.h), which reports each step on its output.

#include "common/OtherUser.h"
#include "common/TestSupport.h"

#include <QProcess>
#include <QStringList>
#include <memory>

namespace kestrova::test {

// Prints "listening", then everything any client sends it (as hex, a line a
// read), until its input closes.
inline const char* const kRecordingListenerScript = R"(
import socket, sys, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
print("listening", flush=True)
def serve():
    while True:
        c, _ = s.accept()
        threading.Thread(target=lambda c=c: [print("received " + d.hex(), flush=True)
                                             for d in iter(lambda: c.recv(65536), b"")], daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
sys.stdin.read()
)";

// Connects, prints "connected" and the port it connects from, then holds the
// connection until its input closes.
inline const char* const kHoldingClientScript = R"(
import socket, sys
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
print("connected %d" % c.getsockname()[1], flush=True)
sys.stdin.read()
)";

class OtherUserProcess {
public:
    // Starts `script` with `arguments` under python3 as the other user.
    OtherUserProcess(const char* script, const QStringList& arguments)
        : OtherUserProcess(QStringList{QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QString::fromUtf8(script)}
            + arguments)
    {
    }
    // Starts `command` (a program and its arguments) as the other user.
    explicit OtherUserProcess(const QStringList& command)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.start(QStringLiteral("runuser"),
            QStringList{QStringLiteral("-u"), QString::fromLatin1(kOtherUserName), QStringLiteral("--")} + command);
    }
    ~OtherUserProcess()
    {
        m_process.closeWriteChannel();
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

    // Everything it printed so far.
    QString output()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_output;
    }
    bool waitFor(const QString& text, int timeoutMs = 10000)
    {
        return processEventsUntil([&] { return output().contains(text); }, timeoutMs);
    }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QString m_output;
};

} // namespace kestrova::test
