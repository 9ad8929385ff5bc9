#pragma once

#include "SqliteDb.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrova::devstack {

struct AppUserProfileRow {
    std::string userId;
    std::optional<std::string> customPrompt;
    std::int64_t createdAtMicros = 0;
    std::int64_t updatedAtMicros = 0;
};

// The application profile of each user; made on first use.
class ProfileStore {
public:
    ProfileStore(SqliteDb& db, std::function<std::int64_t()> clock);

    AppUserProfileRow get(const std::string& userId);
    // Null resets the user to the built-in prompt.
    AppUserProfileRow setCustomPrompt(const std::string& userId, const std::optional<std::string>& prompt);

    // The prompt a summary follows: the custom one when it has text, else the built-in one.
    std::string effectivePrompt(const std::string& userId);

private:
    SqliteDb& m_db;
    std::function<std::int64_t()> m_clock;
};

} // namespace kestrova::devstack
