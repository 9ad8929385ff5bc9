#pragma once

#include "foundation/SessionStores.h"
#include "platform/linux/MicrophoneDevice.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace kestrova {

// The stored session, read on a worker thread from construction on, so the
// Secret Service's round trips overlap the rest of start-up. The first load()
// takes that read; a save or clear first waits for it and drops it, so the
// store is never read and written at once and no older read is handed out
// after a write. Every later call goes to `store` itself.
class PrefetchedAuthSessionStore : public AuthSessionStoring {
public:
    explicit PrefetchedAuthSessionStore(std::shared_ptr<AuthSessionStoring> store);
    ~PrefetchedAuthSessionStore() override;

    std::optional<SessionTokens> load() override;
    void save(const SessionTokens& tokens) override;
    void clear() override;

private:
    void dropPrefetch();

    std::shared_ptr<AuthSessionStoring> m_store;
    std::future<std::optional<SessionTokens>> m_first;
};

using MicrophoneDiscovery = std::function<std::optional<QList<MicrophoneDevice>>()>;

// A discovery whose first call answers with `firstListing`, started on a
// worker thread now, and whose later calls are `discovery`'s. `onFirstCall`
// runs (on the caller's thread) before the first answer.
MicrophoneDiscovery prefetchedMicrophoneDiscovery(std::function<std::optional<QList<MicrophoneDevice>>()> firstListing,
    MicrophoneDiscovery discovery, std::function<void()> onFirstCall = {});

} // namespace kestrova
