/*
 * Binds each store to its fixed secret-store account and forwards load, save and clear to a
 * KeychainDocument. A record that fails to decode loads as nothing, and errors thrown by
 * KeychainStore reach the caller. The in-memory store just holds one optional record for the
 * object's lifetime.
 */
#include "foundation/SessionStores.h"

namespace kestrova {

AuthSessionStore::AuthSessionStore(KeychainStore keychainStore)
    : m_document(std::move(keychainStore), KeychainStore::Account::SessionTokens)
{
}

std::optional<SessionTokens> AuthSessionStore::load()
{
    return m_document.load();
}

void AuthSessionStore::save(const SessionTokens& tokens)
{
    m_document.save(tokens);
}

void AuthSessionStore::clear()
{
    m_document.clear();
}

PendingAuthSessionExchangeStore::PendingAuthSessionExchangeStore(KeychainStore keychainStore)
    : m_document(std::move(keychainStore), KeychainStore::Account::PendingExchange)
{
}

std::optional<PendingAuthSessionExchange> PendingAuthSessionExchangeStore::load()
{
    return m_document.load();
}

void PendingAuthSessionExchangeStore::save(const PendingAuthSessionExchange& exchange)
{
    m_document.save(exchange);
}

void PendingAuthSessionExchangeStore::clear()
{
    m_document.clear();
}

// Returns a copy of the held record; after clear, load gives nothing until the next save.
std::optional<PendingAuthSessionExchange> InMemoryPendingAuthSessionExchangeStore::load()
{
    return m_pendingExchange;
}

void InMemoryPendingAuthSessionExchangeStore::save(const PendingAuthSessionExchange& exchange)
{
    m_pendingExchange = exchange;
}

void InMemoryPendingAuthSessionExchangeStore::clear()
{
    m_pendingExchange.reset();
}

} // namespace kestrova
