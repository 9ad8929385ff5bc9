#pragma once

#include "foundation/AppConfiguration.h"
#include "model/LocalServiceStarting.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <optional>

class QTimer;

namespace kestrova {

// How the local backend is started for this user.
struct LocalBackendOptions {
    QString program; // the backend executable; empty when none was found
    QStringList searchedPrograms;
    QString dataDirectory;
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 54321;
    quint16 webPort = 3000;
    QStringList extraArguments; // after data folder, address and ports
    // Where the ports of this user's running backend are kept, so a later
    // start finds it wherever it listens ($XDG_RUNTIME_DIR/kestrova/
    // local-backend.json); empty: not kept.
    QString runtimeRecordPath;
    std::chrono::milliseconds startTimeout{30000};
    std::chrono::milliseconds stopTimeout{10000};
};

// The local backend's options when the configuration keeps the loopback
// default service (authentication and backend functions on 127.0.0.1:54321);
// nothing for any other service, which is never replaced. The executable is
// looked for beside the installed application (lib/kestrova of its prefix),
// then in the build tree.
std::optional<LocalBackendOptions> localBackendOptions(const AppConfiguration& configuration,
    const QString& applicationDirectory);

// Starts the local backend as a child process when no backend of this user
// answers and stops it with this object (at quit). Loopback ports are shared by
// every user: a listener of another user on the configured ports is never
// used, and the backend then listens on free ports, which the service clients
// follow (LocalServiceAddresses) and the runtime record keeps. The child dies with this process
// even when it is killed. A child rather than a systemd user service: it needs
// no user session manager (containers, CI, other init systems), its life is
// this application's, and nothing is installed into the user's folders.
class LocalBackend : public QObject, public LocalServiceStarting {
    Q_OBJECT
public:
    explicit LocalBackend(LocalBackendOptions options, QObject* parent = nullptr);
    ~LocalBackend() override;

    QCoro::Task<std::optional<QString>> ensureAnswering() override;
    // Stops the child this object started (if any) and waits for it to end.
    void stop();
    // The child's process id while it runs; 0 otherwise.
    qint64 processId() const;

signals:
    void settled();

private:
    enum class State { idle, starting, answering, failed };

    void beginStart();
    void launch(quint16 port, quint16 webPort);
    void useAddresses(quint16 port, quint16 webPort);
    void handleOutput();
    void handleFinished(int exitCode, QProcess::ExitStatus status);
    void succeed(const QString& logLine);
    void fail(const QString& reason);
    QString lastLogLine() const;
    QString address(quint16 port) const;

    LocalBackendOptions m_options;
    State m_state = State::idle;
    QString m_failure;
    QPointer<QProcess> m_process;
    QPointer<QTimer> m_deadline;
    QByteArray m_output;
    quint16 m_port = 0;
    quint16 m_webPort = 0;
};

} // namespace kestrova
