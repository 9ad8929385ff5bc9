/*
 * Keeps a list of the sound server's record streams that read from a real capture source rather
 * than an output's monitor. connectAndList connects once, subscribes to client and record-stream
 * events, and takes the first listing. Each event is handed to the watcher's thread, where
 * scheduleRefresh starts a single-shot timer, so a burst of events costs one refresh. refresh
 * lists the monitor sources first and the record streams second, then keeps the streams that use
 * neither a monitor nor this process. A refresh asked for while one runs makes the running one
 * loop again rather than overlap it.
 */
#include "detection/SoundServerStreamWatcher.h"

#include "foundation/AppError.h"
#include "platform/linux/PulseConnection.h"
#include "platform/linux/SoundServerError.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <unistd.h>

namespace kestrova {

namespace {

// The source index is kept only so that streams reading an output's monitor can be dropped once
// the monitor set is known.
struct RawStream {
    uint32_t source = 0;
    SoundServerStreamWatcher::CaptureStream stream;
};

// Heap-allocated userdata for one listing request: it gathers streams until the final callback,
// which settles the promise and deletes it.
struct Listing {
    std::shared_ptr<QPromise<std::optional<QList<RawStream>>>> promise;
    QList<RawStream> found;
};

struct MonitorListing {
    std::shared_ptr<QPromise<std::optional<QSet<uint32_t>>>> promise;
    QSet<uint32_t> monitors;
};

// Missing proplist or key gives an empty string, so a stream without a process id parses to pid 0
// through toLong.
QString property(const pa_proplist* properties, const char* key)
{
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// The promise is started and its future taken before the request, so the result can be awaited
// after the lock scope ends. The callback runs once per stream with eol 0, then once more with eol
// above 0 at the end or below 0 on error, which yields nullopt.
QCoro::Task<std::optional<QList<RawStream>>> listRecordStreams(const std::shared_ptr<PulseConnection>& connection)
{
    auto promise = std::make_shared<QPromise<std::optional<QList<RawStream>>>>();
    promise->start();
    QFuture<std::optional<QList<RawStream>>> future = promise->future();
    {
        PulseConnection::Locker lock(*connection);
        auto* listing = new Listing{promise, {}};
        pa_operation* op = pa_context_get_source_output_info_list(
            connection->context(),
            [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
                auto* listing = static_cast<Listing*>(userdata);
                if (eol == 0 && info) {
                    RawStream raw;
                    raw.source = info->source;
                    raw.stream.pid = pid_t(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID).toLong());
                    raw.stream.binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
                    raw.stream.sandboxApplicationId = property(info->proplist, "pipewire.access.portal.app_id");
                    listing->found.append(raw);
                    return;
                }
                listing->promise->addResult(eol < 0 ? std::nullopt : std::optional(listing->found));
                listing->promise->finish();
                delete listing;
            },
            listing);
        // Without an operation the callback never runs, so the listing is freed and the failure
        // settled here.
        if (!op) {
            delete listing;
            promise->addResult(std::nullopt);
            promise->finish();
        } else {
            // Only our reference is dropped; the request goes on and its callback still fires.
            pa_operation_unref(op);
        }
    }
    co_return co_await future;
}

// Same shape as listRecordStreams, but it collects the indexes of sources that are monitors of an
// output.
QCoro::Task<std::optional<QSet<uint32_t>>> listMonitorSources(const std::shared_ptr<PulseConnection>& connection)
{
    auto promise = std::make_shared<QPromise<std::optional<QSet<uint32_t>>>>();
    promise->start();
    QFuture<std::optional<QSet<uint32_t>>> future = promise->future();
    {
        PulseConnection::Locker lock(*connection);
        auto* listing = new MonitorListing{promise, {}};
        pa_operation* op = pa_context_get_source_info_list(
            connection->context(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* listing = static_cast<MonitorListing*>(userdata);
                if (eol == 0 && info) {
                    // Real capture sources carry PA_INVALID_INDEX here; only monitors name a sink.
                    if (info->monitor_of_sink != PA_INVALID_INDEX)
                        listing->monitors.insert(info->index);
                    return;
                }
                listing->promise->addResult(eol < 0 ? std::nullopt : std::optional(listing->monitors));
                listing->promise->finish();
                delete listing;
            },
            listing);
        if (!op) {
            delete listing;
            promise->addResult(std::nullopt);
            promise->finish();
        } else {
            pa_operation_unref(op);
        }
    }
    co_return co_await future;
}

} // namespace

SoundServerStreamWatcher::SoundServerStreamWatcher(QObject* parent)
    : QObject(parent)
{
    m_coalesce.setSingleShot(true);
    connect(&m_coalesce, &QTimer::timeout, this, [this] { refresh(); });
}

// Clearing the callbacks stops later events and failures from reaching a destroyed watcher through
// the raw this they carry.
SoundServerStreamWatcher::~SoundServerStreamWatcher()
{
    if (!m_connection)
        return;
    {
        PulseConnection::Locker lock(*m_connection);
        pa_context_set_subscribe_callback(m_connection->context(), nullptr, nullptr);
    }
    m_connection->setFailureHandler(nullptr);
}

void SoundServerStreamWatcher::start()
{
    // Repeated calls do nothing, so a second subscription is never made.
    if (m_started)
        return;
    m_started = true;
    connectAndList();
}

QCoro::Task<> SoundServerStreamWatcher::connectAndList()
{
    // Guards against the watcher being destroyed while the connection is awaited.
    QPointer<SoundServerStreamWatcher> self(this);
    std::shared_ptr<PulseConnection> connection;
    try {
        connection = co_await PulseConnection::connect(QStringLiteral("Kestrova call detection watcher"));
    } catch (const AppError&) {
    }
    if (!self)
        co_return;
    // No server: ready still fires, with an empty list.
    if (!connection) {
        emit ready();
        co_return;
    }
    m_connection = connection;
    {
        PulseConnection::Locker lock(*m_connection);
        pa_context_set_subscribe_callback(
            m_connection->context(),
            [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
                const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                // Comings and goings only: volume and cork changes say nothing
                // about a call starting or ending.
                if (kind == PA_SUBSCRIPTION_EVENT_CHANGE)
                    return;
                if (facility != PA_SUBSCRIPTION_EVENT_CLIENT && facility != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT)
                    return;
                auto* watcher = static_cast<SoundServerStreamWatcher*>(userdata);
                // The callback runs on the server's thread; the queued call moves the work to the
                // watcher's thread.
                QMetaObject::invokeMethod(watcher, [watcher] { watcher->scheduleRefresh(); }, Qt::QueuedConnection);
            },
            this);
        const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        if (pa_operation* op = pa_context_subscribe(m_connection->context(), mask, nullptr, nullptr))
            pa_operation_unref(op);
    }
    m_connection->setFailureHandler([this](int) {
        QMetaObject::invokeMethod(this, [this] {
            // The server went away: nobody records any more as far as we can know.
            m_captureStreams.clear();
            emit streamsChanged();
        }, Qt::QueuedConnection);
    });
    co_await refresh();
    if (self)
        emit self->ready();
}

// A running timer is not restarted, so the first event of a burst fixes the deadline: events at 0,
// 40 and 90 ms give one refresh at 100 ms.
void SoundServerStreamWatcher::scheduleRefresh()
{
    if (!m_coalesce.isActive())
        m_coalesce.start(coalesceMilliseconds);
}

QCoro::Task<> SoundServerStreamWatcher::refresh()
{
    // A second refresh would overlap the awaits of the first; the flag makes the running one list
    // again instead.
    if (m_refreshing) {
        m_refreshAgain = true;
        co_return;
    }
    QPointer<SoundServerStreamWatcher> self(this);
    m_refreshing = true;
    do {
        m_refreshAgain = false;
        // The local copy keeps the connection alive across both awaits.
        std::shared_ptr<PulseConnection> connection = m_connection;
        if (!connection)
            break;
        const auto monitors = co_await listMonitorSources(connection);
        if (!self)
            co_return;
        const auto streams = co_await listRecordStreams(connection);
        if (!self)
            co_return;
        // If either listing failed, the previous list is kept, though streamsChanged is still
        // emitted.
        if (monitors && streams) {
            const pid_t ownPid = ::getpid();
            QList<CaptureStream> capture;
            for (const RawStream& raw : *streams) {
                // With monitors {5}, a stream on source 5 is dropped and one on source 2 is kept,
                // unless its pid is our own.
                if (!monitors->contains(raw.source) && raw.stream.pid != ownPid)
                    capture.append(raw.stream);
            }
            m_captureStreams = capture;
        }
    } while (m_refreshAgain);
    m_refreshing = false;
    emit streamsChanged();
}

} // namespace kestrova
