#include "foundation/SessionStores.h"

namespace kestrova {

AuthSessionStore::AuthSessionStore(KeychainStore keychainStore)
    : m_keychainStore(std::move(keychainStore))
{
}

std::optional<SessionTokens> AuthSessionStore::load()
{
    const auto data = m_keychainStore.readData(KeychainStore::Account::SessionTokens);
    return data ? SessionTokens::fromJson(*data) : std::nullopt;
}

void AuthSessionStore::save(const SessionTokens& tokens)
{
    m_keychainStore.saveData(tokens.toJson(), KeychainStore::Account::SessionTokens);
}

void AuthSessionStore::clear()
{
    m_keychainStore.clear(KeychainStore::Account::SessionTokens);
}

PendingAuthSessionExchangeStore::PendingAuthSessionExchangeStore(KeychainStore keychainStore)
    : m_keychainStore(std::move(keychainStore))
{
}

std::optional<PendingAuthSessionExchange> PendingAuthSessionExchangeStore::load()
{
    const auto data = m_keychainStore.readData(KeychainStore::Account::PendingExchange);
    return data ? PendingAuthSessionExchange::fromJson(*data) : std::nullopt;
}

void PendingAuthSessionExchangeStore::save(const PendingAuthSessionExchange& exchange)
{
    m_keychainStore.saveData(exchange.toJson(), KeychainStore::Account::PendingExchange);
}

void PendingAuthSessionExchangeStore::clear()
{
    m_keychainStore.clear(KeychainStore::Account::PendingExchange);
}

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
