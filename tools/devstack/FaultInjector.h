#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kestrova::devstack {

struct FaultSettings {
    int delayMs = 0;
    double failRate = 0.0; // share of requests answered with failStatus
    int failStatus = 503;
    // How long a create request's answer is held after its transcription is
    // made: the client can go away with the work done and no answer seen.
    int createAnswerDelayMs = 0;
};

// Switchable misbehaviour for the app's end-to-end tests.
class FaultInjector {
public:
    FaultInjector(FaultSettings initial, std::uint32_t seed);

    FaultSettings settings() const;
    void setSettings(const FaultSettings& settings);

    // Rolls the dice for one request; the status to answer with, or 0.
    int failureStatus();

    // The next request carrying `token` (any bearer token when empty) gets 401.
    void unauthorizedOnce(const std::string& token);
    bool takeUnauthorized(const std::string& token);

private:
    mutable std::mutex m_mutex;
    FaultSettings m_settings;
    std::mt19937 m_random;
    std::vector<std::string> m_unauthorized;
};

} // namespace kestrova::devstack
