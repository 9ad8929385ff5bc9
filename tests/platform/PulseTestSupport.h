#pragma once

// Helpers for tests that talk to the private sound server of the test run:
// loading throw-away sinks and pipe sources, feeding tones, reading tracks.

#include "common/FifoFeeder.h"
#include "common/TestAudio.h"
#include "foundation/SystemLog.h"

#include <QCoro/QCoroTask>
#include <exception>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrova::test {

inline std::optional<QString> pactl(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline bool soundServerAvailable()
{
    return pactl({QStringLiteral("info")}).has_value();
}

// The server's client indices of this process that carry `applicationName`.
inline QList<int> ownClientIndices(const QString& applicationName)
{
    QList<int> indices;
    const auto listing = pactl({QStringLiteral("list"), QStringLiteral("clients")});
    if (!listing)
        return indices;
    int current = -1;
    bool nameMatches = false, pidMatches = false;
    auto finish = [&] {
        if (current >= 0 && nameMatches && pidMatches)
            indices.append(current);
    };
    for (const QString& raw : listing->split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QStringLiteral("Client #"))) {
            finish();
            current = line.mid(8).toInt();
            nameMatches = pidMatches = false;
        } else if (line == QStringLiteral("application.name = \"%1\"").arg(applicationName)) {
            nameMatches = true;
        } else if (line == QStringLiteral("application.process.id = \"%1\"").arg(::getpid())) {
            pidMatches = true;
        }
    }
    finish();
    return indices;
}

// Whether the test server is PipeWire's PulseAudio server.
inline bool serverIsPipeWire()
{
    const auto info = pactl({QStringLiteral("info")});
    return info && info->contains(QStringLiteral("on PipeWire"));
}

// PipeWire's links, port to port (pw-link -l).
inline QString pipeWireLinks()
{
    QProcess process;
    process.start(QStringLiteral("pw-link"), {QStringLiteral("-l")});
    if (!process.waitForFinished(10000))
        return QStringLiteral("(pw-link failed)");
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Destroys what the PulseAudio index names: on PipeWire the object of
// `pipeWireType` whose serial is that index (PipeWire's PulseAudio server has
// no command socket), elsewhere through `pacmd <pacmdVerb>`.
inline bool destroyByPulseIndex(const QString& pipeWireType, const QString& pacmdVerb, int index)
{
    if (serverIsPipeWire()) {
        QProcess list;
        list.start(QStringLiteral("pw-cli"), {QStringLiteral("ls"), pipeWireType});
        if (!list.waitForFinished(10000))
            return false;
        QString id;
        for (const QString& raw : QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.startsWith(QStringLiteral("id ")))
                id = line.mid(3).section(QLatin1Char(','), 0, 0);
            else if (line == QStringLiteral("object.serial = \"%1\"").arg(index) && !id.isEmpty())
                return QProcess::execute(QStringLiteral("pw-cli"), {QStringLiteral("destroy"), id}) == 0;
        }
        return false;
    }
    // The command socket is loaded once and left for the rest of the run
    // (other test processes may be using it).
    pactl({QStringLiteral("load-module"), QStringLiteral("module-cli-protocol-unix")});
    QProcess pacmd;
    pacmd.start(QStringLiteral("pacmd"), {pacmdVerb, QString::number(index)});
    return pacmd.waitForFinished(10000) && pacmd.exitStatus() == QProcess::NormalExit && pacmd.exitCode() == 0;
}

// Drops one client's connection, as when the server goes away for it.
inline bool killClient(int index)
{
    return destroyByPulseIndex(QStringLiteral("Client"), QStringLiteral("kill-client"), index);
}

// Ends one recording stream from the server's side, as a session manager may.
inline bool killSourceOutput(int index)
{
    return destroyByPulseIndex(QStringLiteral("Node"), QStringLiteral("kill-source-output"), index);
}

// A module loaded for one test and unloaded when it ends (unless already gone).
class LoadedModule {
public:
    LoadedModule(const QString& module, const QStringList& arguments)
    {
        if (const auto out = pactl(QStringList{QStringLiteral("load-module"), module} + arguments))
            m_index = out->toInt();
    }
    ~LoadedModule() { unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool isLoaded() const { return m_index >= 0; }
    void unload()
    {
        if (m_index >= 0)
            pactl({QStringLiteral("unload-module"), QString::number(m_index)});
        m_index = -1;
    }

private:
    int m_index = -1;
};

// A unique suffix so parallel test processes do not share devices.
inline QString uniqueDeviceName(const QString& base)
{
    static std::atomic<int> counter{0};
    return QStringLiteral("%1_%2_%3").arg(base).arg(::getpid()).arg(counter.fetch_add(1));
}

// A sound server of one test's own, for tests that change the server's defaults
// or remove its last outputs: the shared server's defaults belong to every test
// running in parallel. While it lives, PULSE_SERVER points this process (and
// the pactl/paplay it starts) at it.
class PrivateSoundServer {
public:
    PrivateSoundServer()
    {
        m_previous = qgetenv("PULSE_SERVER");
        const QString base = QDir::tempPath() + QStringLiteral("/kestrova-pulse-") + QString::number(::getpid()) + QLatin1Char('-')
            + QString::number(QDateTime::currentMSecsSinceEpoch());
        m_dir = base;
        QDir().mkpath(m_dir + QStringLiteral("/run"));
        QFile::setPermissions(m_dir + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString socket = m_dir + QStringLiteral("/native");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir + QStringLiteral("/run"));
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir + QStringLiteral("/run"));
        env.insert(QStringLiteral("PULSE_STATE_PATH"), m_dir + QStringLiteral("/state"));
        env.remove(QStringLiteral("PULSE_SERVER"));
        // The shared server already holds its name on the session bus.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kestrova-no-bus"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=file:") + m_dir + QStringLiteral("/log"),
                         QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket});
        if (!m_process.waitForStarted(5000))
            return;
        qputenv("PULSE_SERVER", (QStringLiteral("unix:") + socket).toUtf8());
        for (int i = 0; i < 100 && !m_ready; ++i) {
            m_ready = QFile::exists(socket) && pactl({QStringLiteral("info")}).has_value();
            if (!m_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~PrivateSoundServer()
    {
        if (m_previous.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", m_previous);
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
        QDir(m_dir).removeRecursively();
    }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool isReady() const { return m_ready; }

private:
    QProcess m_process;
    QString m_dir;
    QByteArray m_previous;
    bool m_ready = false;
};

} // namespace kestrova::test
