#pragma once

#include "SqliteDb.h"
#include "Transcript.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::devstack {

struct TranscriptionRow {
    std::string id; // upper-case UUID
    std::string userId;
    std::string status = "queued"; // queued, processing, completed, failed
    std::string sourceType;
    double audioDurationSeconds = 0;
    std::string summaryMode = "default";
    bool summaryEnabled = true;
    std::optional<std::string> summaryPrompt;
    std::optional<std::string> transcriptText;
    std::optional<std::string> summaryText;
    std::vector<Utterance> utterances;
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;
    std::string audioPath;
    std::string contentType;
    bool transcriptAcknowledged = false;
    bool summaryAcknowledged = false;
    bool summaryExpired = false;
    std::int64_t createdAtMicros = 0;
    std::int64_t updatedAtMicros = 0;
};

enum class SummaryAckOutcome { acknowledged, notFound, noSummary, alreadyAcknowledged, expired };

class TranscriptionStore {
public:
    TranscriptionStore(SqliteDb& db, std::function<std::int64_t()> clock);

    void insert(const TranscriptionRow& row);
    // Inserts `row` under the caller's idempotency key, unless a record the
    // user still has was made under that key: then that record is returned
    // and nothing is inserted.
    std::optional<TranscriptionRow> insertUnlessKeyUsed(const TranscriptionRow& row, const std::string& key);
    std::optional<TranscriptionRow> find(const std::string& id);
    // Records still waiting for the recogniser, oldest first (picked up again after a restart).
    std::vector<TranscriptionRow> unfinished();

    void markProcessing(const std::string& id);
    void complete(const std::string& id, const Transcript& transcript, double decodedDurationSeconds);
    void fail(const std::string& id, const std::string& code, const std::string& message);
    void setSummary(const std::string& id, const std::string& summary);
    bool acknowledgeTranscript(const std::string& id);
    // After the summary is acknowledged the texts are dropped: delivery is done.
    SummaryAckOutcome acknowledgeSummary(const std::string& id);

    // Fault injection.
    bool expireSummary(const std::string& id);
    // Removes the record and its audio file; returns the audio path it had, if any.
    std::optional<std::string> forget(const std::string& id);

private:
    SqliteDb& m_db;
    std::function<std::int64_t()> m_clock;
};

} // namespace kestrova::devstack
