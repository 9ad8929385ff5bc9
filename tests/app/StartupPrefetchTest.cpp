// The reads that start-up begins on workers: the stored session and the
// microphone list are taken by the first caller, and nothing older than a
// write is ever handed out.
#include "app/StartupPrefetch.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace kestrova;

namespace {

SessionTokens tokens(const QString& access)
{
    // Token sets differ only by the access string: the refresh token is derived from it, and the
    // expiry and account are fixed.
    return SessionTokens{access, QStringLiteral("refresh-") + access,
        QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC), QStringLiteral("ada@example.com")};
}

// The secret store as the wrapper sees it: what it holds, and which threads read it.
class RecordingStore : public AuthSessionStoring {
public:
    // Records the thread of every load under the mutex, since the prefetch reads from a worker
    // thread.
    std::optional<SessionTokens> load() override
    {
        std::lock_guard lock(mutex);
        readers.push_back(std::this_thread::get_id());
        return held;
    }
    void save(const SessionTokens& value) override
    {
        std::lock_guard lock(mutex);
        held = value;
    }
    void clear() override
    {
        std::lock_guard lock(mutex);
        held.reset();
    }
    // Changes the held session without recording a read. The test uses it to change the store
    // behind the wrapper's back.
    void replace(std::optional<SessionTokens> value)
    {
        std::lock_guard lock(mutex);
        held = std::move(value);
    }
    std::vector<std::thread::id> readCalls()
    {
        std::lock_guard lock(mutex);
        return readers;
    }

private:
    std::mutex mutex;
    std::optional<SessionTokens> held;
    std::vector<std::thread::id> readers;
};

} // namespace

// Building the wrapper starts a read on a worker, and the first load takes that result. The second
// load reads again on the calling thread, so it sees the session replaced meanwhile.
TEST(PrefetchedAuthSessionStore, FirstLoadTakesTheReadStartedOnAWorkerAndLaterLoadsAskTheStore)
{
    auto store = std::make_shared<RecordingStore>();
    store->replace(tokens(QStringLiteral("first")));
    PrefetchedAuthSessionStore prefetched(store);

    EXPECT_EQ(prefetched.load(), tokens(QStringLiteral("first")));
    ASSERT_EQ(store->readCalls().size(), 1u);
    EXPECT_NE(store->readCalls()[0], std::this_thread::get_id());

    store->replace(tokens(QStringLiteral("second")));
    EXPECT_EQ(prefetched.load(), tokens(QStringLiteral("second")));
    ASSERT_EQ(store->readCalls().size(), 2u);
    EXPECT_EQ(store->readCalls()[1], std::this_thread::get_id());
}

// A write through the wrapper before the first load discards the early read. The load that follows
// asks the store again, giving two reads: the worker's and the load's.
TEST(PrefetchedAuthSessionStore, AWriteBeforeTheFirstLoadIsWhatLoadsNeverTheEarlierRead)
{
    struct Case {
        const char* name;
        std::function<void(AuthSessionStoring&)> write;
        std::optional<SessionTokens> loaded;
    };
    const Case cases[] = {
        {"save", [](AuthSessionStoring& s) { s.save(tokens(QStringLiteral("saved"))); }, tokens(QStringLiteral("saved"))},
        {"clear", [](AuthSessionStoring& s) { s.clear(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<RecordingStore>();
        store->replace(tokens(QStringLiteral("stored at start")));
        PrefetchedAuthSessionStore prefetched(store);
        c.write(prefetched);
        EXPECT_EQ(prefetched.load(), c.loaded);
        EXPECT_EQ(store->readCalls().size(), 2u) << "the load after the write asks the store again";
    }
}

// Of the three callables, the first lists on a worker, the second discovers on demand, and the
// third runs once when the early listing is handed out. Whichever copy calls first gets the early
// list; after that, each call from either copy discovers anew, here twice.
TEST(PrefetchedMicrophoneDiscovery, FirstCallAnswersWithTheEarlyListingThenDiscoveryAnswers)
{
    const QList<MicrophoneDevice> early{{QStringLiteral("usb_mic"), QStringLiteral("USB Microphone")}};
    const QList<MicrophoneDevice> later{{QStringLiteral("headset"), QStringLiteral("Headset")}};
    std::thread::id listingThread;
    int firstCalls = 0, discoveries = 0;
    const MicrophoneDiscovery discovery = prefetchedMicrophoneDiscovery(
        [&] {
            listingThread = std::this_thread::get_id();
            return std::optional(early);
        },
        [&] {
            ++discoveries;
            return std::optional(later);
        },
        [&] { ++firstCalls; });
    // Copies share the one early listing.
    const MicrophoneDiscovery copy = discovery;

    EXPECT_EQ(copy(), early);
    EXPECT_NE(listingThread, std::this_thread::get_id());
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(discoveries, 0);
    EXPECT_EQ(discovery(), later);
    EXPECT_EQ(copy(), later);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(discoveries, 2);
}

// An early listing that could not be read answers the first call as unreadable without running
// discovery. The next call discovers.
TEST(PrefetchedMicrophoneDiscovery, AnUnreadableEarlyListingIsAnsweredAsUnreadable)
{
    int discoveries = 0;
    const MicrophoneDiscovery discovery = prefetchedMicrophoneDiscovery(
        [] { return std::optional<QList<MicrophoneDevice>>(); },
        [&] {
            ++discoveries;
            return std::optional(QList<MicrophoneDevice>{});
        });
    EXPECT_EQ(discovery(), std::nullopt);
    EXPECT_EQ(discoveries, 0) << "no second wait of up to a second for a server that did not answer";
    EXPECT_EQ(discovery(), QList<MicrophoneDevice>{});
}
