#pragma once

#include "foundation/KeychainStore.h"
#include "foundation/SessionRecords.h"

#include <optional>

namespace kestrova {

class AuthSessionStoring {
public:
    virtual ~AuthSessionStoring() = default;
    virtual std::optional<SessionTokens> load() = 0;
    // Throws AppError when the tokens cannot be kept.
    virtual void save(const SessionTokens& tokens) = 0;
    virtual void clear() = 0;
};

class PendingAuthSessionExchangeStoring {
public:
    virtual ~PendingAuthSessionExchangeStoring() = default;
    virtual std::optional<PendingAuthSessionExchange> load() = 0;
    // Throws AppError when the exchange cannot be kept.
    virtual void save(const PendingAuthSessionExchange& exchange) = 0;
    virtual void clear() = 0;
};

// The signed-in user's tokens in the item "supabase_session_tokens". An item
// that does not decode loads as nothing, silently.
class AuthSessionStore : public AuthSessionStoring {
public:
    explicit AuthSessionStore(KeychainStore keychainStore);
    std::optional<SessionTokens> load() override;
    void save(const SessionTokens& tokens) override;
    void clear() override;

private:
    KeychainStore m_keychainStore;
};

// The PKCE transaction in the item "supabase_pending_auth_session_exchange".
class PendingAuthSessionExchangeStore : public PendingAuthSessionExchangeStoring {
public:
    explicit PendingAuthSessionExchangeStore(KeychainStore keychainStore);
    std::optional<PendingAuthSessionExchange> load() override;
    void save(const PendingAuthSessionExchange& exchange) override;
    void clear() override;

private:
    KeychainStore m_keychainStore;
};

// Keeps the exchange in memory only; never fails.
class InMemoryPendingAuthSessionExchangeStore : public PendingAuthSessionExchangeStoring {
public:
    std::optional<PendingAuthSessionExchange> load() override;
    void save(const PendingAuthSessionExchange& exchange) override;
    void clear() override;

private:
    std::optional<PendingAuthSessionExchange> m_pendingExchange;
};

} // namespace kestrova
