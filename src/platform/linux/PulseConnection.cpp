/*
 * Wraps a PulseAudio context that runs on its own threaded main loop, and turns the server's
 * callback operations into QCoro tasks. Each request starts a QPromise and issues its operation
 * under the loop lock, passing a heap-held carrier as userdata. The callback, on the loop thread,
 * settles the promise with a value or a PA error code; the coroutine awaits the future and throws
 * SoundServerError on failure. connect must finish before any other call, since they use the
 * context it creates. Event handlers are stored under the lock and drive a subscription that only
 * widens; a failure after the connection was ready reaches the failure handler once.
 */
#include "platform/linux/PulseConnection.h"

#include "platform/linux/SoundServerError.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

namespace kestrova {

namespace {

// The outcome of one server operation; `error` is a PA_ERR_* code when it failed.
template <typename T>
struct Outcome {
    // An empty value marks failure, and error then holds the code.
    std::optional<T> value;
    int error = 0;
};

template <typename T>
using SharedPromise = std::shared_ptr<QPromise<Outcome<T>>>;

// The promise is started so that its future stays unfinished and awaiting it suspends until
// settle.
template <typename T>
SharedPromise<T> makePromise()
{
    auto promise = std::make_shared<QPromise<Outcome<T>>>();
    promise->start();
    return promise;
}

// Each path below settles a given promise once, then resets or deletes whatever held it.
template <typename T>
void settle(const SharedPromise<T>& promise, Outcome<T> outcome)
{
    promise->addResult(std::move(outcome));
    promise->finish();
}

// A null C string gives an empty QString.
QString text(const char* value)
{
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

struct PulseConnection::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // connecting is set only during connect and is reset after the first ready or failed state, so
    // later state changes go to failureHandler instead.
    SharedPromise<bool> connecting;
    bool established = false;
    std::function<void()> sourceEventHandler;
    std::function<void()> outputEventHandler;
    std::function<void(int)> failureHandler;
    int subscribedMask = PA_SUBSCRIPTION_MASK_NULL;

    // Before a context exists, PA_ERR_INTERNAL stands as the code.
    int contextError() const { return context ? pa_context_errno(context) : PA_ERR_INTERNAL; }

    static void onState(pa_context* context, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->established = true;
            if (self->connecting) {
                settle<bool>(self->connecting, {true, 0});
                self->connecting.reset();
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            // A clean termination leaves errno at 0, so PA_ERR_CONNECTIONTERMINATED is used to
            // keep the failure code nonzero.
            const int code = pa_context_errno(context) ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
            if (self->connecting) {
                settle<bool>(self->connecting, {std::nullopt, code});
                self->connecting.reset();
            } else if (self->established && self->failureHandler) {
                self->established = false;
                self->failureHandler(code);
            }
            break;
        }
        default:
            break;
        }
    }

    static void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        // Masking keeps the facility and drops the event kind, so new, changed and removed sources
        // all call the handler.
        const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && self->sourceEventHandler)
            self->sourceEventHandler();
        // Sink events and server events, such as a change of default device, go to the output
        // handler.
        if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SERVER)
            && self->outputEventHandler)
            self->outputEventHandler();
    }

    // Asks the server for the events some handler wants; the loop's lock is held.
    void updateSubscription()
    {
        int mask = PA_SUBSCRIPTION_MASK_NULL;
        if (sourceEventHandler)
            mask |= PA_SUBSCRIPTION_MASK_SOURCE;
        if (outputEventHandler)
            mask |= PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER;
        // Dropping a handler needs no new request: events without one are ignored.
        if ((mask | subscribedMask) == subscribedMask)
            return;
        subscribedMask |= mask;
        // The subscribe request replaces the server's mask, so the accumulated union is sent, not
        // just the new bits.
        pa_context_set_subscribe_callback(context, &Impl::onSubscription, this);
        if (pa_operation* op = pa_context_subscribe(context, pa_subscription_mask_t(subscribedMask), nullptr, nullptr))
            pa_operation_unref(op);
    }
};

PulseConnection::PulseConnection()
    : d(std::make_unique<Impl>())
{
}

PulseConnection::~PulseConnection()
{
    // The loop is null only when connect failed before creating it.
    if (!d->loop)
        return;
    // Callbacks are detached under the lock so none runs during teardown; the lock is released
    // before stop, because stopping waits for the loop thread, which needs it.
    pa_threaded_mainloop_lock(d->loop);
    if (d->context) {
        pa_context_set_state_callback(d->context, nullptr, nullptr);
        pa_context_set_subscribe_callback(d->context, nullptr, nullptr);
        pa_context_disconnect(d->context);
        pa_context_unref(d->context);
        d->context = nullptr;
    }
    pa_threaded_mainloop_unlock(d->loop);
    pa_threaded_mainloop_stop(d->loop);
    pa_threaded_mainloop_free(d->loop);
}

QCoro::Task<std::shared_ptr<PulseConnection>> PulseConnection::connect(const QString& clientName)
{
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    Impl* d = connection->d.get();
    d->loop = pa_threaded_mainloop_new();
    if (!d->loop)
        throw SoundServerError(PA_ERR_INTERNAL, QStringLiteral("Cannot create the sound server main loop"));
    d->context = pa_context_new(pa_threaded_mainloop_get_api(d->loop), clientName.toUtf8().constData());
    if (!d->context)
        throw SoundServerError(PA_ERR_INTERNAL, QStringLiteral("Cannot create a sound server context"));
    // The promise exists and the state callback is set before the loop thread starts, so no state
    // change can run before connecting is ready to receive it.
    d->connecting = makePromise<bool>();
    QFuture<Outcome<bool>> connected = d->connecting->future();
    pa_context_set_state_callback(d->context, &Impl::onState, d);
    if (pa_context_connect(d->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw SoundServerError(pa_context_errno(d->context), QStringLiteral("Cannot connect to the sound server"));
    if (pa_threaded_mainloop_start(d->loop) < 0)
        throw SoundServerError(PA_ERR_INTERNAL, QStringLiteral("Cannot start the sound server main loop"));

    // This resumes when onState settles the promise on the loop thread, with ready or with the
    // failure code.
    const Outcome<bool> outcome = co_await connected;
    if (!outcome.value)
        throw SoundServerError(outcome.error, QStringLiteral("Cannot connect to the sound server"));
    co_return connection;
}

QCoro::Task<PulseServerInfo> PulseConnection::serverInfo()
{
    auto promise = makePromise<PulseServerInfo>();
    QFuture<Outcome<PulseServerInfo>> future = promise->future();
    {
        // The lock covers only issuing the operation; it is released before the await so the loop
        // thread can run the callback.
        Locker lock(*this);
        // The callback takes ownership of this heap copy and frees it, so the promise stays alive
        // even if the awaiting coroutine is gone.
        auto* holder = new SharedPromise<PulseServerInfo>(promise);
        pa_operation* op = pa_context_get_server_info(
            d->context,
            [](pa_context*, const pa_server_info* info, void* userdata) {
                std::unique_ptr<SharedPromise<PulseServerInfo>> holder(static_cast<SharedPromise<PulseServerInfo>*>(userdata));
                if (!info) {
                    settle<PulseServerInfo>(*holder, {std::nullopt, PA_ERR_UNKNOWN});
                    return;
                }
                settle<PulseServerInfo>(*holder, {PulseServerInfo{text(info->default_sink_name), text(info->default_source_name)}, 0});
            },
            holder);
        // Without an operation the callback never runs, so the holder is freed here and the
        // promise is settled with the context's error.
        if (!op) {
            delete holder;
            settle<PulseServerInfo>(promise, {std::nullopt, d->contextError()});
        } else {
            pa_operation_unref(op);
        }
    }
    const auto outcome = co_await future;
    if (!outcome.value)
        throw SoundServerError(outcome.error, QStringLiteral("Cannot read the sound server's defaults"));
    co_return *outcome.value;
}

namespace {

struct SourceListing {
    SharedPromise<QList<PulseSourceInfo>> promise;
    QList<PulseSourceInfo> found;
};

// Called once per source with eol 0, then a final time to settle; PA_ERR_NOENTITY from a by-name
// lookup counts as the end of the list.
void collectSource(pa_context* context, const pa_source_info* info, int eol, void* userdata)
{
    auto* listing = static_cast<SourceListing*>(userdata);
    if (eol == 0 && info) {
        listing->found.append(PulseSourceInfo{text(info->name), text(info->description),
                                              info->monitor_of_sink != PA_INVALID_INDEX});
        return;
    }
    if (eol < 0 && pa_context_errno(context) != PA_ERR_NOENTITY)
        settle<QList<PulseSourceInfo>>(listing->promise, {std::nullopt, pa_context_errno(context)});
    else
        settle<QList<PulseSourceInfo>>(listing->promise, {listing->found, 0});
    // The listing is freed only after the final call.
    delete listing;
}

} // namespace

// All sources, or the one named; a name the server does not know gives an
// empty list.
QCoro::Task<QList<PulseSourceInfo>> PulseConnection::listSources(std::optional<QString> name)
{
    auto promise = makePromise<QList<PulseSourceInfo>>();
    QFuture<Outcome<QList<PulseSourceInfo>>> future = promise->future();
    {
        Locker lock(*this);
        auto* listing = new SourceListing{promise, {}};
        // The by-name lookup returns at most one source; the list form returns all of them.
        pa_operation* op = name
            ? pa_context_get_source_info_by_name(d->context, name->toUtf8().constData(), &collectSource, listing)
            : pa_context_get_source_info_list(d->context, &collectSource, listing);
        if (!op) {
            delete listing;
            settle<QList<PulseSourceInfo>>(promise, {std::nullopt, d->contextError()});
        } else {
            pa_operation_unref(op);
        }
    }
    const auto outcome = co_await future;
    if (!outcome.value)
        throw SoundServerError(outcome.error, name ? QStringLiteral("Cannot look up the source \"%1\"").arg(*name)
                                                   : QStringLiteral("Cannot list the sound server's sources"));
    co_return *outcome.value;
}

QCoro::Task<QList<PulseSourceInfo>> PulseConnection::sources()
{
    co_return co_await listSources(std::nullopt);
}

// Yields the first entry found, or nothing when the server does not know the name.
QCoro::Task<std::optional<PulseSourceInfo>> PulseConnection::sourceNamed(const QString& name)
{
    const QList<PulseSourceInfo> found = co_await listSources(name);
    if (found.isEmpty())
        co_return std::nullopt;
    co_return found.first();
}

// An unknown sink throws, while a known sink without a monitor source gives an empty result; for
// example, an empty monitor_source_name is also treated as none.
QCoro::Task<std::optional<QString>> PulseConnection::monitorSourceOfSink(const QString& sinkName)
{
    struct Lookup {
        SharedPromise<std::optional<QString>> promise;
        bool found = false;
        std::optional<QString> monitor;
    };
    auto promise = makePromise<std::optional<QString>>();
    QFuture<Outcome<std::optional<QString>>> future = promise->future();
    {
        Locker lock(*this);
        auto* lookup = new Lookup{promise, false, std::nullopt};
        pa_operation* op = pa_context_get_sink_info_by_name(
            d->context, sinkName.toUtf8().constData(),
            [](pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
                auto* lookup = static_cast<Lookup*>(userdata);
                if (eol == 0 && info) {
                    lookup->found = true;
                    if (info->monitor_source != PA_INVALID_INDEX && info->monitor_source_name && *info->monitor_source_name)
                        lookup->monitor = QString::fromUtf8(info->monitor_source_name);
                    return;
                }
                // found stays false when the end arrives without any entry, which means the sink
                // does not exist.
                if (!lookup->found)
                    settle<std::optional<QString>>(lookup->promise, {std::nullopt, eol < 0 ? pa_context_errno(context) : PA_ERR_NOENTITY});
                else
                    settle<std::optional<QString>>(lookup->promise, {lookup->monitor, 0});
                delete lookup;
            },
            lookup);
        if (!op) {
            delete lookup;
            settle<std::optional<QString>>(promise, {std::nullopt, d->contextError()});
        } else {
            pa_operation_unref(op);
        }
    }
    const auto outcome = co_await future;
    if (!outcome.value)
        throw SoundServerError(outcome.error, QStringLiteral("Cannot find the output \"%1\"").arg(sinkName));
    co_return *outcome.value;
}

// Handlers are stored under the lock because the loop thread reads them when events arrive.
void PulseConnection::setSourceEventHandler(std::function<void()> handler)
{
    Locker lock(*this);
    d->sourceEventHandler = std::move(handler);
    d->updateSubscription();
}

void PulseConnection::setOutputEventHandler(std::function<void()> handler)
{
    Locker lock(*this);
    d->outputEventHandler = std::move(handler);
    d->updateSubscription();
}

// No subscription change is needed: onState, installed at connect, reads this handler.
void PulseConnection::setFailureHandler(std::function<void(int code)> handler)
{
    Locker lock(*this);
    d->failureHandler = std::move(handler);
}

// The raw handles are for callers that lock with Locker while using them.
pa_threaded_mainloop* PulseConnection::mainloop() const
{
    return d->loop;
}

pa_context* PulseConnection::context() const
{
    return d->context;
}

// Holds the loop's lock for the Locker's lifetime, keeping the loop thread out while the context
// is used.
PulseConnection::Locker::Locker(const PulseConnection& connection)
    : m_loop(connection.d->loop)
{
    pa_threaded_mainloop_lock(m_loop);
}

PulseConnection::Locker::~Locker()
{
    pa_threaded_mainloop_unlock(m_loop);
}

} // namespace kestrova
