#pragma once

#include "foundation/KeychainStore.h"
#include "foundation/SessionRecords.h"

#include <optional>

namespace kestrova {

// One JSON document in one secret-store item; an item that does not decode
// loads as nothing, silently (it stays until the next save or clear).
template <typename Record>
class KeychainDocument {
public:
    KeychainDocument(KeychainStore keychainStore, KeychainStore::Account account)
        : m_keychainStore(std::move(keychainStore))
        , m_account(account)
    {
    }
    std::optional<Record> load() const
    {
        const auto data = m_keychainStore.readData(m_account);
        return data ? Record::fromJson(*data) : std::nullopt;
    }
    void save(const Record& record) const { m_keychainStore.saveData(record.toJson(), m_account); }
    void clear() const { m_keychainStore.clear(m_account); }

private:
    KeychainStore m_keychainStore;
    KeychainStore::Account m_account;
};

class AuthSessionStoring {
public:
    virtual ~AuthSessionStoring() = default;
    virtual std::optional<SessionTokens> load() = 0;
    // Throws AppError when the tokens cannot be kept.
    virtual void save(const SessionTokens& tokens) = 0;
    // Throws AppError when the tokens may still be stored.
    virtual void clear() = 0;
};

class PendingAuthSessionExchangeStoring {
public:
    virtual ~PendingAuthSessionExchangeStoring() = default;
    virtual std::optional<PendingAuthSessionExchange> load() = 0;
    // Throws AppError when the exchange cannot be kept.
    virtual void save(const PendingAuthSessionExchange& exchange) = 0;
    // Throws AppError when the exchange may still be stored.
    virtual void clear() = 0;
};

// The signed-in user's tokens in the item "supabase_session_tokens".
class AuthSessionStore : public AuthSessionStoring {
public:
    explicit AuthSessionStore(KeychainStore keychainStore);
    std::optional<SessionTokens> load() override;
    void save(const SessionTokens& tokens) override;
    void clear() override;

private:
    KeychainDocument<SessionTokens> m_document;
};

// The PKCE transaction in the item "supabase_pending_auth_session_exchange".
class PendingAuthSessionExchangeStore : public PendingAuthSessionExchangeStoring {
public:
    explicit PendingAuthSessionExchangeStore(KeychainStore keychainStore);
    std::optional<PendingAuthSessionExchange> load() override;
    void save(const PendingAuthSessionExchange& exchange) override;
    void clear() override;

private:
    KeychainDocument<PendingAuthSessionExchange> m_document;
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
