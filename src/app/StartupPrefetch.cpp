/*
 * Hides the latency of two slow start-up reads by starting them on worker threads at once: the
 * session store's load and the first microphone listing. Each prefetched result is handed out
 * once, through a future that get() invalidates, and later calls go to the underlying source.
 */
#include "app/StartupPrefetch.h"

namespace kestrova {

PrefetchedAuthSessionStore::PrefetchedAuthSessionStore(std::shared_ptr<AuthSessionStoring> store)
    : m_store(std::move(store))
    , m_first(std::async(std::launch::async, [store = m_store] { return store->load(); }))
{
}

PrefetchedAuthSessionStore::~PrefetchedAuthSessionStore()
{
    dropPrefetch();
}

void PrefetchedAuthSessionStore::dropPrefetch()
{
    if (!m_first.valid())
        return;
    try {
        // get() both waits for the worker and invalidates the future, so a later load() goes
        // straight to the store.
        m_first.get();
    } catch (...) {
        // A read nobody asked for: its failure is nobody's.
    }
}

std::optional<SessionTokens> PrefetchedAuthSessionStore::load()
{
    if (m_first.valid())
        return m_first.get();
    return m_store->load();
}

void PrefetchedAuthSessionStore::save(const SessionTokens& tokens)
{
    dropPrefetch();
    m_store->save(tokens);
}

void PrefetchedAuthSessionStore::clear()
{
    dropPrefetch();
    m_store->clear();
}

MicrophoneDiscovery prefetchedMicrophoneDiscovery(std::function<std::optional<QList<MicrophoneDevice>>()> firstListing,
    MicrophoneDiscovery discovery, std::function<void()> onFirstCall)
{
    // Shared: the discovery function is copied around; the listing is taken once.
    auto first = std::make_shared<std::future<std::optional<QList<MicrophoneDevice>>>>(
        std::async(std::launch::async, std::move(firstListing)));
    return [first, discovery = std::move(discovery), onFirstCall = std::move(onFirstCall)]()
               -> std::optional<QList<MicrophoneDevice>> {
        // Once any copy has taken the shared future it is invalid for all copies; with no
        // `discovery`, those later calls answer nullopt.
        if (!first->valid())
            return discovery ? discovery() : std::nullopt;
        if (onFirstCall)
            onFirstCall();
        return first->get();
    };
}

} // namespace kestrova
