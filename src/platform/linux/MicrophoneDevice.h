#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace kestrova {

class PulseConnection;
struct PulseSourceInfo;

// A microphone the user can choose: `id` is the sound server's source name,
// `name` its description.
struct MicrophoneDevice {
    QString id;
    QString name;
    friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;
};

// The sound server's sources that are microphones (not monitors of outputs),
// in the server's order.
QList<MicrophoneDevice> microphonesFromSources(const QList<PulseSourceInfo>& sources);

// The current microphones. Returns the device monitor's list, which the server's
// source events keep current; while the monitor has no current list (before its
// first one, or while the server is away) the server is asked directly, bounded
// to one second. Nothing when the list cannot be read (no sound server running),
// which is not the same as a server with no microphones. Main thread.
std::optional<QList<MicrophoneDevice>> discoverMicrophones();

// The server's microphones, asked directly over a connection of its own and
// bounded to `timeoutMs`; nothing when the list cannot be read. Any thread.
std::optional<QList<MicrophoneDevice>> listMicrophonesFromServer(int timeoutMs = 1000);

// Watches the sound server's sources and reports microphones that appear or go
// away, on the main thread. Reconnects when the server restarts.
class AudioDeviceMonitor : public QObject {
    Q_OBJECT
public:
    // The process-wide monitor, started on first use.
    static AudioDeviceMonitor& shared();

    explicit AudioDeviceMonitor(QObject* parent = nullptr);
    ~AudioDeviceMonitor() override;

    void start();
    bool hasList() const { return m_hasList; }
    // Connected to the server, so the list follows its events.
    bool isCurrent() const { return m_hasList && m_connection != nullptr; }
    QList<MicrophoneDevice> microphones() const { return m_microphones; }

    // Pause before reconnecting after the server went away.
    int reconnectDelayMs = 3000;

signals:
    void microphoneConnected(const kestrova::MicrophoneDevice& device);
    void microphoneDisconnected(const kestrova::MicrophoneDevice& device);
    // The list changed in any way (after the two signals above).
    void microphonesChanged();

private:
    void connectToServer();
    void refresh();
    void apply(const QList<MicrophoneDevice>& current);

    std::shared_ptr<PulseConnection> m_connection;
    QList<MicrophoneDevice> m_microphones;
    bool m_hasList = false;
    bool m_started = false;
    bool m_refreshing = false;
    bool m_refreshAgain = false;
    quint64 m_generation = 0;
};

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::MicrophoneDevice)
