#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

struct pa_threaded_mainloop;
struct pa_context;

namespace kestrova {

struct PulseSourceInfo {
    QString name;
    QString description;
    bool isMonitor = false;
};

struct PulseServerInfo {
    QString defaultSinkName;
    QString defaultSourceName;
};

// One client connection to the sound server, driven by libpulse's threaded main
// loop. Every operation is asynchronous: the caller's thread (normally the Qt main
// thread) never waits on the server. Errors are thrown as SoundServerError.
class PulseConnection {
public:
    // Does not start a server when none runs.
    static QCoro::Task<std::shared_ptr<PulseConnection>> connect(const QString& clientName);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    QCoro::Task<PulseServerInfo> serverInfo();
    // Every source, monitors included, in the server's order.
    QCoro::Task<QList<PulseSourceInfo>> sources();
    QCoro::Task<std::optional<PulseSourceInfo>> sourceNamed(const QString& name);
    // The monitor source of a sink; nothing when the sink has none. Throws when
    // there is no such sink.
    QCoro::Task<std::optional<QString>> monitorSourceOfSink(const QString& sinkName);

    // Called on the server's thread whenever a source appears, goes or changes.
    void setSourceEventHandler(std::function<void()> handler);
    // Called on the server's thread whenever an output (sink) appears, goes or
    // changes, or the server's defaults change.
    void setOutputEventHandler(std::function<void()> handler);
    // Called on the server's thread once when an established connection breaks.
    void setFailureHandler(std::function<void(int code)> handler);

    pa_threaded_mainloop* mainloop() const;
    pa_context* context() const;

    // Holds the main loop's lock; required around libpulse calls made from
    // outside the loop's own callbacks.
    class Locker {
    public:
        explicit Locker(const PulseConnection& connection);
        ~Locker();
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    struct Impl;

private:
    PulseConnection();
    QCoro::Task<QList<PulseSourceInfo>> listSources(std::optional<QString> name);
    std::unique_ptr<Impl> d;
};

} // namespace kestrova
