/*
 * Finds the sound server's microphones in two ways: a one-off blocking query on a private
 * PulseAudio main loop, and a long-lived AudioDeviceMonitor that keeps a list current from source
 * events. discoverMicrophones uses the monitor's list while it is connected and has one, and
 * otherwise falls back to the one-off query. The monitor connects through PulseConnection
 * asynchronously and tags each attempt with a generation number, so coroutines and failure
 * callbacks from older attempts do nothing; after a failure it retries after reconnectDelayMs.
 * Source events post a refresh to the main thread, refresh runs one listing at a time, and apply
 * compares old and new lists by id to emit per-device and overall change signals.
 */
#include "platform/linux/MicrophoneDevice.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "platform/linux/PulseConnection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <optional>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace kestrova {

QList<MicrophoneDevice> microphonesFromSources(const QList<PulseSourceInfo>& sources)
{
    QList<MicrophoneDevice> devices;
    for (const PulseSourceInfo& source : sources) {
        // Monitor sources, which capture an output, are left out; an empty description falls back
        // to the source name.
        if (!source.isMonitor)
            devices.append(MicrophoneDevice{source.name, source.description.isEmpty() ? source.name : source.description});
    }
    return devices;
}

namespace {

// One synchronous look at the server's sources for the very first discovery,
// before the monitor has its own list. Bounded so a stuck server cannot hang the
// caller for long.
std::optional<QList<PulseSourceInfo>> listSourcesWithin(int timeoutMs)
{
    struct Listing {
        QList<PulseSourceInfo> sources;
        bool done = false;
        bool failed = false;
    } listing;

    // The loop and context here belong to this call alone and run on the caller's thread, sharing
    // nothing with the monitor's connection.
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Kestrova device discovery");
    bool requested = false;
    QDeadlineTimer deadline(timeoutMs);
    // NOAUTOSPAWN means no server is started when none runs; the call then fails and the result is
    // nothing.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        listing.failed = true;
    while (!listing.done && !listing.failed && !deadline.hasExpired()) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            listing.failed = true;
            break;
        }
        // The list is requested once, on the first pass that sees the context ready; later passes
        // only pump the loop.
        if (state == PA_CONTEXT_READY && !requested) {
            requested = true;
            pa_operation* op = pa_context_get_source_info_list(
                context,
                [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                    auto* listing = static_cast<Listing*>(userdata);
                    // The callback runs once per source with eol 0, then once with eol above 0 at
                    // the end of the list, or with eol below 0 on error.
                    if (eol == 0 && info)
                        listing->sources.append(PulseSourceInfo{QString::fromUtf8(info->name),
                                                                QString::fromUtf8(info->description ? info->description : ""),
                                                                info->monitor_of_sink != PA_INVALID_INDEX});
                    else if (eol < 0)
                        listing->failed = true;
                    else
                        listing->done = true;
                },
                &listing);
            if (!op)
                listing.failed = true;
            else
                pa_operation_unref(op);
        }
        // The remaining milliseconds become the poll timeout in microseconds, at least 1 ms, e.g.
        // 250 ms left gives 250000; an expired deadline still polls 1 ms before the loop test ends
        // it.
        const qint64 remainingUs = std::max<qint64>(1, deadline.remainingTime()) * 1000;
        if (pa_mainloop_prepare(loop, static_cast<int>(remainingUs)) < 0 || pa_mainloop_poll(loop) < 0
            || pa_mainloop_dispatch(loop) < 0)
            listing.failed = true;
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    // A timeout or a failure gives nothing, even when some sources had already arrived.
    if (!listing.done)
        return std::nullopt;
    return listing.sources;
}

} // namespace

std::optional<QList<MicrophoneDevice>> discoverMicrophones()
{
    AudioDeviceMonitor& monitor = AudioDeviceMonitor::shared();
    // isCurrent needs both a list and a live connection, so the monitor's list is not used while
    // the server is away.
    if (monitor.isCurrent())
        return monitor.microphones();
    return listMicrophonesFromServer(1000);
}

std::optional<QList<MicrophoneDevice>> listMicrophonesFromServer(int timeoutMs)
{
    if (const auto sources = listSourcesWithin(timeoutMs))
        return microphonesFromSources(*sources);
    return std::nullopt;
}

AudioDeviceMonitor& AudioDeviceMonitor::shared()
{
    // The QPointer resets if the application object deletes the monitor, and the next call then
    // creates and starts a new one; QCoreApplication must exist.
    static QPointer<AudioDeviceMonitor> instance;
    if (!instance) {
        instance = new AudioDeviceMonitor(QCoreApplication::instance());
        instance->start();
    }
    return *instance;
}

AudioDeviceMonitor::AudioDeviceMonitor(QObject* parent)
    : QObject(parent)
{
    // Registration lets MicrophoneDevice values travel through queued signal connections.
    qRegisterMetaType<MicrophoneDevice>();
}

AudioDeviceMonitor::~AudioDeviceMonitor()
{
    // Cleared under the server loop's lock: no handler runs once these return.
    if (m_connection) {
        m_connection->setSourceEventHandler(nullptr);
        m_connection->setFailureHandler(nullptr);
    }
}

void AudioDeviceMonitor::start()
{
    // Repeated calls do nothing, so only one connection attempt chain runs.
    if (m_started)
        return;
    m_started = true;
    connectToServer();
}

void AudioDeviceMonitor::connectToServer()
{
    // Raising the generation makes every earlier attempt and failure handler see a mismatch and
    // stop.
    const quint64 generation = ++m_generation;
    QPointer<AudioDeviceMonitor> self(this);
    // The lambda is called at once; self and generation are parameters rather than captures, so
    // they live in the coroutine frame after the temporary lambda is gone.
    [](QPointer<AudioDeviceMonitor> self, quint64 generation) -> QCoro::Task<> {
        std::shared_ptr<PulseConnection> connection;
        try {
            connection = co_await PulseConnection::connect(QStringLiteral("Kestrova device monitor"));
        } catch (const AppError& error) {
            // The monitor was deleted or a newer attempt began, so this failure is not retried.
            if (!self || self->m_generation != generation)
                co_return;
            AppLogger::warn(AppLogger::Category::Lifecycle,
                            QStringLiteral("Audio device monitor cannot reach the sound server: ") + error.message());
            // The timer is parented to the monitor, so a pending retry is dropped if the monitor
            // is deleted.
            QTimer::singleShot(self->reconnectDelayMs, self.data(), [self] {
                if (self)
                    self->connectToServer();
            });
            co_return;
        }
        if (!self || self->m_generation != generation)
            co_return;
        self->m_connection = connection;
        // Server-thread callbacks only post to the main thread.
        connection->setSourceEventHandler([self] {
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self)
                    self->refresh();
            }, Qt::QueuedConnection);
        });
        connection->setFailureHandler([self, generation](int) {
            QMetaObject::invokeMethod(self.data(), [self, generation] {
                if (!self || self->m_generation != generation)
                    return;
                AppLogger::warn(AppLogger::Category::Lifecycle,
                                QStringLiteral("Audio device monitor lost the sound server; reconnecting."));
                // Moving the connection out clears m_connection, so refresh returns early and
                // discoverMicrophones queries the server directly until the reconnect succeeds.
                std::shared_ptr<PulseConnection> lost = std::move(self->m_connection);
                QTimer::singleShot(self->reconnectDelayMs, self.data(), [self] {
                    if (self)
                        self->connectToServer();
                });
            }, Qt::QueuedConnection);
        });
        // This first listing becomes the starting list; apply emits no signals for it.
        self->refresh();
    }(self, generation);
}

void AudioDeviceMonitor::refresh()
{
    if (!m_connection)
        return;
    // Events that arrive during a listing merge into one extra refresh; for example, three events
    // while a listing runs cause one more listing after it.
    if (m_refreshing) {
        m_refreshAgain = true;
        return;
    }
    m_refreshing = true;
    QPointer<AudioDeviceMonitor> self(this);
    // The connection is passed by value, which keeps it alive for this listing even if
    // m_connection is cleared meanwhile.
    [](QPointer<AudioDeviceMonitor> self, std::shared_ptr<PulseConnection> connection) -> QCoro::Task<> {
        std::optional<QList<PulseSourceInfo>> sources;
        try {
            sources = co_await connection->sources();
        } catch (const AppError& error) {
            AppLogger::warn(AppLogger::Category::Lifecycle,
                            QStringLiteral("Cannot list microphones: ") + error.message());
        }
        // A failed listing leaves the previous list in place; m_refreshing is reset either way.
        if (!self)
            co_return;
        self->m_refreshing = false;
        if (sources)
            self->apply(microphonesFromSources(*sources));
        if (self->m_refreshAgain) {
            self->m_refreshAgain = false;
            // The rerun uses whatever m_connection is now and returns at once if it was cleared.
            self->refresh();
        }
    }(self, m_connection);
}

void AudioDeviceMonitor::apply(const QList<MicrophoneDevice>& current)
{
    const QList<MicrophoneDevice> previous = m_microphones;
    const bool hadList = m_hasList;
    m_microphones = current;
    m_hasList = true;
    if (!hadList)
        return; // the first list is the starting point, not a change
    auto containsId = [](const QList<MicrophoneDevice>& list, const QString& id) {
        return std::any_of(list.begin(), list.end(), [&](const MicrophoneDevice& d) { return d.id == id; });
    };
    // Devices are matched by id, so a source whose description changed emits no connect or
    // disconnect, only microphonesChanged.
    for (const MicrophoneDevice& device : previous) {
        if (!containsId(current, device.id))
            emit microphoneDisconnected(device);
    }
    for (const MicrophoneDevice& device : current) {
        if (!containsId(previous, device.id))
            emit microphoneConnected(device);
    }
    // Comparing whole lists also catches a change of order or name alone.
    if (previous != current)
        emit microphonesChanged();
}

} // namespace kestrova
