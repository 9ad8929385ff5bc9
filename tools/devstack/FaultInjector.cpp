/*
 * Holds the fault-injection settings, the random generator and the queue of one-shot 401 tokens.
 * Every call takes the one mutex, so request threads and the admin endpoint can share a single
 * instance. failureStatus draws one number for each request, and takeUnauthorized removes one
 * queued entry for each match.
 */
#include "FaultInjector.h"

#include <algorithm>

namespace kestrova::devstack {

// A seed of 0 takes a seed from std::random_device, so only a nonzero seed repeats the same
// failure sequence.
FaultInjector::FaultInjector(FaultSettings initial, std::uint32_t seed)
    : m_settings(initial), m_random(seed ? seed : std::random_device{}())
{
}

FaultSettings FaultInjector::settings() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void FaultInjector::setSettings(const FaultSettings& settings)
{
    std::lock_guard lock(m_mutex);
    m_settings = settings;
}

int FaultInjector::failureStatus()
{
    std::lock_guard lock(m_mutex);
    if (m_settings.failRate <= 0.0)
        return 0;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_random) < m_settings.failRate ? m_settings.failStatus : 0;
}

void FaultInjector::unauthorizedOnce(const std::string& token)
{
    std::lock_guard lock(m_mutex);
    m_unauthorized.push_back(token);
}

bool FaultInjector::takeUnauthorized(const std::string& token)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_unauthorized.begin(), m_unauthorized.end(), token);
    // When no entry matches the token exactly, an empty entry, which was queued for any token, is
    // used up instead.
    if (it == m_unauthorized.end())
        it = std::find(m_unauthorized.begin(), m_unauthorized.end(), std::string());
    if (it == m_unauthorized.end())
        return false;
    m_unauthorized.erase(it);
    return true;
}

} // namespace kestrova::devstack
