/*
 * Keeps one profile row for each user in the profiles table and creates the row on first read.
 * Times come from the injected clock. setCustomPrompt runs get inside its own transaction, so the
 * row exists before the update and the row returned shows the update. effectivePrompt picks
 * between the stored prompt and the built-in one.
 */
#include "ProfileStore.h"

#include "Summarizer.h"
#include "TextUtil.h"

namespace kestrova::devstack {

ProfileStore::ProfileStore(SqliteDb& db, std::function<std::int64_t()> clock)
    : m_db(db), m_clock(std::move(clock))
{
    m_db.exec(R"(
        CREATE TABLE IF NOT EXISTS profiles (
            user_id TEXT PRIMARY KEY, custom_prompt TEXT,
            created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    )");
}

AppUserProfileRow ProfileStore::get(const std::string& userId)
{
    // The lookup and the possible insert share one transaction, so two threads reading a new user
    // cannot both insert a row for it.
    return m_db.transaction([&] {
        auto rows = m_db.query("SELECT custom_prompt, created_at, updated_at FROM profiles WHERE user_id = ?",
                               {userId});
        if (rows.empty()) {
            const auto now = m_clock();
            m_db.execute("INSERT INTO profiles (user_id, custom_prompt, created_at, updated_at) VALUES (?, NULL, ?, ?)",
                         {userId, now, now});
            return AppUserProfileRow{userId, std::nullopt, now, now};
        }
        return AppUserProfileRow{userId, SqliteDb::text(rows[0][0]), SqliteDb::integer(rows[0][1]),
                                 SqliteDb::integer(rows[0][2])};
    });
}

AppUserProfileRow ProfileStore::setCustomPrompt(const std::string& userId, const std::optional<std::string>& prompt)
{
    return m_db.transaction([&] {
        get(userId);
        const SqliteDb::Value value = prompt ? SqliteDb::Value(*prompt) : SqliteDb::Value(nullptr);
        m_db.execute("UPDATE profiles SET custom_prompt = ?, updated_at = ? WHERE user_id = ?",
                     {value, m_clock(), userId});
        return get(userId);
    });
}

std::string ProfileStore::effectivePrompt(const std::string& userId)
{
    const auto profile = get(userId);
    // A prompt that is only whitespace counts as none, so the built-in prompt is used.
    if (profile.customPrompt) {
        const std::string trimmed = trim(*profile.customPrompt);
        if (!trimmed.empty())
            return trimmed;
    }
    return builtInSummaryPrompt();
}

} // namespace kestrova::devstack
