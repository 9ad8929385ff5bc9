#pragma once

// Fakes for the pipeline's pure logic: an account session and a backend that
// answer as each test scripts them. The end-to-end tests run the same flows
// against the development stack.
#include "common/TestSupport.h"
#include "foundation/AppLogger.h"
#include "foundation/SystemLog.h"
#include "model/AuthorizedSessionProviding.h"
#include "services/BackendError.h"
#include "services/BackendServing.h"

#include <QCoro/QCoroSignal>
#include <QMutex>
#include <QObject>
#include <deque>
#include <variant>

namespace kestrova::test {

class FakeSession : public AuthorizedSessionProviding {
public:
    AuthState state = AuthState::signedIn;
    // ensureSessionInvariant hands this flag back unchanged; setting it false makes the pipeline
    // see an invalid signed-in state.
    bool invariantHolds = true;
    std::optional<QString> token = QStringLiteral("token-1");
    // A forced refresh after a 401 gives this token (nothing: recovery fails).
    std::optional<QString> recoveredToken = QStringLiteral("token-2");
    // Counts only recoveries tried for unauthorized errors, whether or not they succeed; other
    // errors return before the increment.
    int recoveries = 0;
    // Raised by every transitionToReauthRequired call, whether the pipeline makes it or a failed
    // recovery makes it here.
    int reauthTransitions = 0;
    // Raised on each successful recovery; shouldApplyAuthorizedResult compares it with the
    // generation a request started under.
    quint64 generation = 1;

    AuthState authState() const override { return state; }
    quint64 sessionGeneration() const override { return generation; }
    bool ensureSessionInvariant(AppLogger::Category, const QString&) override { return invariantHolds; }
    QCoro::Task<std::optional<QString>> accessTokenForAuthorizedRequest() override
    {
        co_return std::optional<QString>(token); // a copy: QCoro moves from what co_return names
    }
    QCoro::Task<bool> attemptSilentSessionRecovery(std::exception_ptr error, AppLogger::Category, const QString&) override
    {
        // An error that is not a 401 is not this session's to cure: false, with no count and no
        // state change.
        if (!isUnauthorizedBackendError(error))
            co_return false;
        ++recoveries;
        // With nothing to recover to, a signed-in session drops to reauthRequired and loses its
        // token; a session already out of signedIn is left as it is.
        if (!recoveredToken) {
            if (state == AuthState::signedIn)
                transitionToReauthRequired(AppLogger::Category::Uploads);
            co_return false;
        }
        // For example, token-1 becomes token-2 and the generation goes from 1 to 2, so a result
        // fetched with token-1 under generation 1 is rejected afterwards.
        token = recoveredToken;
        ++generation;
        co_return true;
    }
    bool shouldApplyAuthorizedResult(const QString& accessToken, quint64 requestGeneration, AppLogger::Category,
        const QString&) override
    {
        // Both must match: a request made before a recovery carries the old generation and is
        // rejected even if the tokens happen to agree.
        return requestGeneration == generation && token == accessToken;
    }
    void transitionToReauthRequired(AppLogger::Category) override
    {
        ++reauthTransitions;
        state = AuthState::reauthRequired;
        token.reset();
    }
};

// Opened by the test to let a waiting backend call go on.
class Gate : public QObject {
    Q_OBJECT
public:
    // Starts open, so pass returns at once unless a test has closed the gate first.
    bool isOpen = true;
    // How many coroutines are suspended in pass right now; tests poll it to learn that a call has
    // reached the gate.
    int waiting = 0;
    void open()
    {
        // The flag is set before the signal, so callers arriving later pass straight through,
        // while current waiters resume on the emission.
        isOpen = true;
        emit opened();
    }
    QCoro::Task<> pass()
    {
        if (isOpen)
            co_return;
        ++waiting;
        // Resumes on the next opened emission only.
        co_await qCoro(this, &Gate::opened);
        --waiting;
    }
signals:
    void opened();
};

// Builds a minimal record with a fixed source type and duration; the backend's default answers and
// the tests pick the status.
inline TranscriptionRecord record(const QUuid& id, const QString& status)
{
    TranscriptionRecord r;
    r.id = id;
    r.status = status;
    r.sourceType = QStringLiteral("meeting");
    r.audioDurationSeconds = 12.5;
    return r;
}

// A completed record whose text and utterances agree: two speakers, "local" and "remote", so tests
// can check written files and per-speaker drafts.
inline TranscriptionRecord completedRecord(const QUuid& id)
{
    TranscriptionRecord r = record(id, QStringLiteral("completed"));
    r.transcriptText = QStringLiteral("local: hello there\nremote: hi");
    r.utterances = {{QStringLiteral("local"), QStringLiteral("hello there")}, {QStringLiteral("remote"), QStringLiteral("hi")}};
    return r;
}

// A backend whose answers are queued per operation; an empty queue repeats
// the last answer. Each answer is a value or an error to throw.
class FakeBackend : public BackendServing {
public:
    // Index 0 holds the value and index 1 the error; tests build error answers with
    // std::in_place_index<1>.
    template <typename T>
    using Answer = std::variant<T, std::exception_ptr>;

    // Random for each backend; every default answer carries it, so tests compare stored ids
    // against it.
    QUuid transcriptionID = QUuid::createUuid();
    std::deque<Answer<TranscriptionRecord>> creates;
    std::deque<Answer<TranscriptionRecord>> fetches;
    std::deque<Answer<SummaryGenerationResponse>> summaries;
    std::deque<std::exception_ptr> transcriptAcks; // nullptr: success
    std::deque<std::exception_ptr> summaryAcks;
    // fetchTranscription waits here after logging its call, so a closed gate holds a fetch that is
    // already visible in calls.
    Gate fetchGate;

    QStringList calls; // "create", "fetch <token>", "summary", "ack-transcript", "ack-summary"
    QList<QUuid> createKeys; // the idempotency key of each create
    QList<SummaryGenerationRequest> summaryRequests;

    // Seeds one default answer per queue: create answers queued, fetch answers processing (so a
    // job stays in progress), and summary answers with fixed text. The ack queues start empty,
    // which means every ack succeeds.
    FakeBackend()
    {
        creates.push_back(record(transcriptionID, QStringLiteral("queued")));
        fetches.push_back(record(transcriptionID, QStringLiteral("processing")));
        summaries.push_back(SummaryGenerationResponse{QStringLiteral("The summary."), std::nullopt, std::nullopt});
    }

    // Matches on the start of each call, so "ack" counts both kinds of ack, while "summary" misses
    // create lines because they begin with "create".
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& call : calls)
            n += call.startsWith(prefix) ? 1 : 0;
        return n;
    }

    template <typename T>
    static T take(std::deque<Answer<T>>& answers)
    {
        // Reads the front before deciding whether to pop, so the last answer stays and answers
        // every later call. For example, {error, record} throws once, then returns the record from
        // then on. The queue must hold at least one answer.
        Answer<T> answer = answers.front();
        if (answers.size() > 1)
            answers.pop_front();
        // The throw happens inside the coroutine, so the pipeline sees the error when it awaits
        // the task.
        if (std::holds_alternative<std::exception_ptr>(answer))
            std::rethrow_exception(std::get<std::exception_ptr>(answer));
        return std::get<T>(answer);
    }
    // Unlike take, each ack answer is used up, and an empty queue means success, so a scripted
    // error hits exactly one ack.
    static void takeAck(std::deque<std::exception_ptr>& answers)
    {
        if (answers.empty())
            return;
        const std::exception_ptr error = answers.front();
        answers.pop_front();
        if (error)
            std::rethrow_exception(error);
    }

    QCoro::Task<TranscriptionRecord> createTranscription(QString token, QUrl, double, QString, SummaryMode, bool summaryEnabled,
        QUuid idempotencyKey, TaskHandle) override
    {
        // A bool passed to arg prints as 1 or 0, which is the "summary=1" and "summary=0" that
        // tests expect.
        calls << QStringLiteral("create %1 summary=%2").arg(token).arg(summaryEnabled);
        createKeys << idempotencyKey;
        co_return take(creates);
    }
    QCoro::Task<TranscriptionRecord> fetchTranscription(QString token, QUuid, TaskHandle) override
    {
        calls << QStringLiteral("fetch ") + token;
        // The call is logged before the gate, so a test sees "fetch" in calls while the fetch is
        // still waiting.
        co_await fetchGate.pass();
        co_return take(fetches);
    }
    QCoro::Task<SummaryGenerationResponse> generateSummary(QString, QUuid, QString transcriptText,
        QList<TranscriptUtterance> utterances, std::optional<QString> title, std::optional<QString> description,
        QMap<QString, QString> speakerNames, TaskHandle) override
    {
        calls << QStringLiteral("summary");
        // The request is captured before the answer is taken, so it is recorded even when that
        // answer is an error.
        summaryRequests.append({transcriptText, utterances, title, description, speakerNames});
        co_return take(summaries);
    }
    QCoro::Task<> acknowledgeTranscriptPersistence(QString, QUuid, TaskHandle) override
    {
        calls << QStringLiteral("ack-transcript");
        takeAck(transcriptAcks);
        co_return;
    }
    QCoro::Task<> acknowledgeSummaryDelivery(QString, QUuid, TaskHandle) override
    {
        calls << QStringLiteral("ack-summary");
        takeAck(summaryAcks);
        co_return;
    }
    // With no co_ keyword these are plain functions: calling one throws the invalid-response error
    // at once, before any task exists.
    QCoro::Task<AppUserProfile> fetchAppUser(QString, TaskHandle) override { throw BackendError::invalidResponse(); }
    QCoro::Task<AppUserProfile> updateDefaultSummaryPrompt(QString, std::optional<QString>, TaskHandle) override
    {
        throw BackendError::invalidResponse();
    }
};

// Wraps any error value as an exception_ptr, so it can be queued as an answer.
template <typename E>
std::exception_ptr errorOf(E error)
{
    return std::make_exception_ptr(std::move(error));
}

} // namespace kestrova::test
