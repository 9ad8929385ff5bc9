/*
 * Keeps transcription records in SQLite and moves each one through queued, processing, completed
 * or failed, and then through summary acknowledgement, expiry or deletion. Each record is one row.
 * Its utterances sit in a text column as a JSON array, and every change stamps updated_at from the
 * injected clock. A second table maps a user's idempotency key to the record made under it.
 * Operations that read a row and then write it run inside one database transaction.
 */
#include "TranscriptionStore.h"

#include <nlohmann/json.hpp>

namespace kestrova::devstack {

namespace {

// This order fixes the bind order in insert and the column indexes that fromRow reads, so all
// three must change together.
const char* kColumns =
    "id, user_id, status, source_type, audio_duration_seconds, summary_mode, summary_enabled, "
    "summary_prompt, transcript_text, summary_text, utterances, error_code, error_message, audio_path, "
    "content_type, transcript_acked, summary_acked, summary_expired, created_at, updated_at";

// An absent optional is stored as SQL NULL, not as an empty string.
SqliteDb::Value optionalText(const std::optional<std::string>& v)
{
    return v ? SqliteDb::Value(*v) : SqliteDb::Value(nullptr);
}

std::string utterancesJson(const std::vector<Utterance>& utterances)
{
    auto array = nlohmann::json::array();
    for (const auto& u : utterances)
        array.push_back({{"speaker_key", u.speakerKey}, {"text", u.text}, {"start", u.startSeconds},
                         {"end", u.endSeconds}});
    return array.dump();
}

std::vector<Utterance> parseUtterances(const std::optional<std::string>& text)
{
    std::vector<Utterance> out;
    if (!text)
        return out;
    // Parsing with exceptions off yields a discarded value on bad JSON, which fails is_array, so a
    // corrupt column reads back as no utterances.
    const auto array = nlohmann::json::parse(*text, nullptr, false);
    if (!array.is_array())
        return out;
    for (const auto& u : array)
        out.push_back({u.value("speaker_key", ""), u.value("text", ""), u.value("start", 0.0), u.value("end", 0.0)});
    return out;
}

TranscriptionRow fromRow(const SqliteDb::Row& r)
{
    TranscriptionRow t;
    // Only columns the schema declares NOT NULL are dereferenced; nullable text either stays
    // optional or becomes an empty string.
    t.id = *SqliteDb::text(r[0]);
    t.userId = *SqliteDb::text(r[1]);
    t.status = *SqliteDb::text(r[2]);
    t.sourceType = SqliteDb::text(r[3]).value_or("");
    t.audioDurationSeconds = SqliteDb::real(r[4]);
    t.summaryMode = *SqliteDb::text(r[5]);
    t.summaryEnabled = SqliteDb::integer(r[6]) != 0;
    t.summaryPrompt = SqliteDb::text(r[7]);
    t.transcriptText = SqliteDb::text(r[8]);
    t.summaryText = SqliteDb::text(r[9]);
    t.utterances = parseUtterances(SqliteDb::text(r[10]));
    t.errorCode = SqliteDb::text(r[11]);
    t.errorMessage = SqliteDb::text(r[12]);
    t.audioPath = SqliteDb::text(r[13]).value_or("");
    t.contentType = SqliteDb::text(r[14]).value_or("");
    t.transcriptAcknowledged = SqliteDb::integer(r[15]) != 0;
    t.summaryAcknowledged = SqliteDb::integer(r[16]) != 0;
    t.summaryExpired = SqliteDb::integer(r[17]) != 0;
    t.createdAtMicros = SqliteDb::integer(r[18]);
    t.updatedAtMicros = SqliteDb::integer(r[19]);
    return t;
}

} // namespace

TranscriptionStore::TranscriptionStore(SqliteDb& db, std::function<std::int64_t()> clock)
    : m_db(db), m_clock(std::move(clock))
{
    // IF NOT EXISTS lets each start run this against an existing database and leave its rows
    // alone.
    m_db.exec(R"(
        CREATE TABLE IF NOT EXISTS transcriptions (
            id TEXT PRIMARY KEY, user_id TEXT NOT NULL, status TEXT NOT NULL, source_type TEXT,
            audio_duration_seconds REAL NOT NULL, summary_mode TEXT NOT NULL,
            summary_enabled INTEGER NOT NULL, summary_prompt TEXT, transcript_text TEXT,
            summary_text TEXT, utterances TEXT, error_code TEXT, error_message TEXT,
            audio_path TEXT, content_type TEXT, transcript_acked INTEGER NOT NULL DEFAULT 0,
            summary_acked INTEGER NOT NULL DEFAULT 0, summary_expired INTEGER NOT NULL DEFAULT 0,
            created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS idempotency_keys (
            user_id TEXT NOT NULL, key TEXT NOT NULL, transcription_id TEXT NOT NULL,
            PRIMARY KEY (user_id, key));
    )");
}

void TranscriptionStore::insert(const TranscriptionRow& t)
{
    m_db.execute(std::string("INSERT INTO transcriptions (") + kColumns
                     + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {t.id, t.userId, t.status, t.sourceType, t.audioDurationSeconds, t.summaryMode,
                  std::int64_t(t.summaryEnabled), optionalText(t.summaryPrompt), optionalText(t.transcriptText),
                  optionalText(t.summaryText), utterancesJson(t.utterances), optionalText(t.errorCode),
                  optionalText(t.errorMessage), t.audioPath, t.contentType, std::int64_t(t.transcriptAcknowledged),
                  std::int64_t(t.summaryAcknowledged), std::int64_t(t.summaryExpired), t.createdAtMicros,
                  t.updatedAtMicros});
}

std::optional<TranscriptionRow> TranscriptionStore::insertUnlessKeyUsed(const TranscriptionRow& row,
                                                                       const std::string& key)
{
    // The key lookup, the row insert and the key write are applied together in one transaction.
    return m_db.transaction([&]() -> std::optional<TranscriptionRow> {
        const auto used = m_db.query("SELECT transcription_id FROM idempotency_keys WHERE user_id = ? AND key = ?",
                                     {row.userId, key});
        // A key whose record has since been deleted no longer blocks: the new row is inserted and
        // INSERT OR REPLACE points the key at it.
        if (!used.empty()) {
            // A record since forgotten leaves the key free for a new one.
            if (auto earlier = find(SqliteDb::text(used[0][0]).value_or(std::string())))
                return earlier;
        }
        insert(row);
        m_db.execute("INSERT OR REPLACE INTO idempotency_keys (user_id, key, transcription_id) VALUES (?, ?, ?)",
                     {row.userId, key, row.id});
        // nullopt tells the caller the row was inserted; a value means an earlier record was
        // returned instead.
        return std::nullopt;
    });
}

std::optional<TranscriptionRow> TranscriptionStore::find(const std::string& id)
{
    auto rows = m_db.query(std::string("SELECT ") + kColumns + " FROM transcriptions WHERE id = ?", {id});
    if (rows.empty())
        return std::nullopt;
    return fromRow(rows[0]);
}

std::vector<TranscriptionRow> TranscriptionStore::unfinished()
{
    std::vector<TranscriptionRow> out;
    for (const auto& r : m_db.query(std::string("SELECT ") + kColumns
                                    + " FROM transcriptions WHERE status IN ('queued', 'processing') ORDER BY created_at"))
        out.push_back(fromRow(r));
    return out;
}

void TranscriptionStore::markProcessing(const std::string& id)
{
    // Only a queued row moves on; a row that is already processing or finished keeps its status.
    m_db.execute("UPDATE transcriptions SET status = 'processing', updated_at = ? WHERE id = ? AND status = 'queued'",
                 {m_clock(), id});
}

void TranscriptionStore::complete(const std::string& id, const Transcript& transcript, double decodedDurationSeconds)
{
    // Clearing the error columns removes any earlier failure text from a record that now
    // completes.
    m_db.execute("UPDATE transcriptions SET status = 'completed', transcript_text = ?, utterances = ?, "
                 "audio_duration_seconds = ?, error_code = NULL, error_message = NULL, updated_at = ? WHERE id = ?",
                 {transcript.text, utterancesJson(transcript.utterances), decodedDurationSeconds, m_clock(), id});
}

void TranscriptionStore::fail(const std::string& id, const std::string& code, const std::string& message)
{
    m_db.execute("UPDATE transcriptions SET status = 'failed', error_code = ?, error_message = ?, updated_at = ? "
                 "WHERE id = ?",
                 {code, message, m_clock(), id});
}

void TranscriptionStore::setSummary(const std::string& id, const std::string& summary)
{
    m_db.execute("UPDATE transcriptions SET summary_text = ?, updated_at = ? WHERE id = ?", {summary, m_clock(), id});
}

bool TranscriptionStore::acknowledgeTranscript(const std::string& id)
{
    // True only when the update reports at least one changed row, that is, when the id exists.
    return m_db.execute("UPDATE transcriptions SET transcript_acked = 1, updated_at = ? WHERE id = ?",
                        {m_clock(), id}) > 0;
}

SummaryAckOutcome TranscriptionStore::acknowledgeSummary(const std::string& id)
{
    // The checks run in this order, so a record that is both acknowledged and expired reports
    // alreadyAcknowledged.
    return m_db.transaction([&] {
        auto row = find(id);
        if (!row)
            return SummaryAckOutcome::notFound;
        if (row->summaryAcknowledged)
            return SummaryAckOutcome::alreadyAcknowledged;
        if (row->summaryExpired)
            return SummaryAckOutcome::expired;
        if (!row->summaryText)
            return SummaryAckOutcome::noSummary;
        // The texts become NULL and the utterances become an empty JSON array, which
        // parseUtterances reads back as no utterances.
        m_db.execute("UPDATE transcriptions SET summary_acked = 1, transcript_text = NULL, summary_text = NULL, "
                     "utterances = '[]', updated_at = ? WHERE id = ?",
                     {m_clock(), id});
        return SummaryAckOutcome::acknowledged;
    });
}

bool TranscriptionStore::expireSummary(const std::string& id)
{
    // Expiry drops the summary text, and acknowledgeSummary then answers expired.
    return m_db.execute("UPDATE transcriptions SET summary_expired = 1, summary_text = NULL, updated_at = ? WHERE id = ?",
                        {m_clock(), id}) > 0;
}

std::optional<std::string> TranscriptionStore::forget(const std::string& id)
{
    // The audio path is read before the delete in the same transaction; nullopt means there was no
    // such record.
    return m_db.transaction([&]() -> std::optional<std::string> {
        auto row = find(id);
        if (!row)
            return std::nullopt;
        m_db.execute("DELETE FROM transcriptions WHERE id = ?", {id});
        return row->audioPath;
    });
}

} // namespace kestrova::devstack
