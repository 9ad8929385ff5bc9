#pragma once

// Helpers for tests that talk to the private sound server of the test run:
// loading throw-away sinks and pipe sources, feeding tones, reading tracks.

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

// Drops one client's connection, as when the server goes away for it. Needs
// the server's command socket, loaded once and left for the rest of the run
// (other test processes may be using it).
inline bool killClient(int index)
{
    const auto info = pactl({QStringLiteral("info")});
    if (info && info->contains(QStringLiteral("on PipeWire"))) {
        // PipeWire's PulseAudio server has no command socket: its client objects
        // carry the PulseAudio index as their serial, and destroying one drops
        // the connection.
        QProcess list;
        list.start(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Client")});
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
    pactl({QStringLiteral("load-module"), QStringLiteral("module-cli-protocol-unix")});
    QProcess pacmd;
    pacmd.start(QStringLiteral("pacmd"), {QStringLiteral("kill-client"), QString::number(index)});
    return pacmd.waitForFinished(10000) && pacmd.exitStatus() == QProcess::NormalExit && pacmd.exitCode() == 0;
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

// Writes a sine tone as s16le mono 48 kHz into a FIFO at the pace it would play,
// from its own thread, until stopped.
class FifoToneFeeder {
public:
    FifoToneFeeder(const QString& fifoPath, double frequency, double amplitude = 0.5)
        : m_thread([this, path = fifoPath.toStdString(), frequency, amplitude] { run(path, frequency, amplitude); })
    {
    }
    ~FifoToneFeeder() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run(const std::string& path, double frequency, double amplitude)
    {
        // Non-blocking open so a missing reader cannot hang the test.
        int fd = -1;
        for (int attempt = 0; attempt < 200 && fd < 0 && !m_stop; ++attempt) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
            return;
        const int rate = 48000, chunk = 480; // 10 ms
        std::vector<int16_t> block(chunk);
        long long n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            for (int i = 0; i < chunk; ++i, ++n)
                block[size_t(i)] = int16_t(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * double(n) / rate)));
            const char* bytes = reinterpret_cast<const char*>(block.data());
            size_t left = block.size() * sizeof(int16_t);
            while (left > 0 && !m_stop) {
                const ssize_t written = ::write(fd, bytes, left);
                if (written > 0) {
                    bytes += written;
                    left -= size_t(written);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Signal power at one frequency (Goertzel).
inline double tonePower(const std::vector<float>& samples, double frequency, double rate)
{
    const double w = 2.0 * M_PI * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const float x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(std::max<size_t>(1, samples.size()));
}

// Records what reaches the system log, for checks on log lines.
class RecordingSystemLog : public SystemLog {
public:
    void write(Type, const QString&, const QString& category, const QString& text) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.append(category + QLatin1Char(' ') + text);
    }
    int count(const QString& fragment) const
    {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const QString& line : m_lines)
            n += line.contains(fragment) ? 1 : 0;
        return n;
    }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

} // namespace kestrova::test
