/*
 * Tests ProcessInfoRecordingSleepPreventer against fake logind and screensaver objects that are
 * exported on a private dbus-daemon started for each test. SetUp starts the daemon and reads its
 * address. It then opens a client connection for the preventer and a services connection that owns
 * both well-known names, and finally starts a log recorder; TearDown undoes these in reverse.
 * FakeLogind hands out the write end of a new pipe per lock and keeps the read end, so a test sees
 * a release as that write end closing. FakeScreenSaver numbers its cookies from 42 and lists the
 * ones released. Each test drives the preventer, pumps the event loop until the expected calls
 * arrive, then checks the calls and the log lines.
 */
#include "platform/linux/RecordingSleepPreventer.h"

#include "common/LogRecorder.h"
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "foundation/AppLogger.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

using namespace kestrova;

namespace {

// Stand-ins for logind's manager and the desktop screensaver, served over a
// real D-Bus session bus from a second connection of this process.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Closes only the read ends; the write ends went out over the bus and belong to whoever
    // received them.
    ~FakeLogind() override
    {
        for (int fd : readEnds)
            ::close(fd);
    }
    // One entry per Inhibit call, its four arguments joined by '|', so tests compare whole calls
    // as strings.
    QStringList calls;
    std::vector<int> readEnds;

    // True while someone still holds the write end handed out for lock `i`.
    bool isHeld(size_t i) const
    {
        // A zero timeout makes this a non-blocking check. A read end reports POLLHUP once every
        // write end is closed, so a result of 0 (no event) means the handed-out write end is still
        // open.
        pollfd p{readEnds[i], POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        // Recorded before the pipe is made, so a failed pipe still shows up as a call.
        calls.append(QStringList{what, who, why, mode}.join(QLatin1Char('|')));
        int fds[2];
        // On failure an invalid descriptor goes back, and readEnds gains no entry.
        if (::pipe(fds) != 0)
            return {};
        readEnds.push_back(fds[0]);
        QDBusUnixFileDescriptor handed(fds[1]); // keeps its own duplicate
        ::close(fds[1]);
        // Closing the local write end above leaves the duplicate sent to the caller as the only
        // one. If it stayed open, isHeld would stay true after the caller released its lock.
        return handed;
    }
};

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    QStringList inhibits;
    QList<uint> released;
    // Pre-incremented in Inhibit, so the first cookie returned is 42, the value the tests expect
    // in released.
    uint nextCookie = 41;

public slots:
    uint Inhibit(const QString& application, const QString& reason)
    {
        inhibits.append(application + QLatin1Char('|') + reason);
        return ++nextCookie;
    }
    void UnInhibit(uint cookie) { released.append(cookie); }
};

// Each test gets a D-Bus daemon of its own, so the well-known names are free
// even when other test processes run at the same time.
class SleepPreventerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An explicit socket path: the session configuration's own listen
        // address is not unique between test processes started together.
        ASSERT_TRUE(m_busDir.isValid());
        // --print-address=1 makes the daemon write its bus address to its stdout, which is file
        // descriptor 1; the readLine below picks it up from there.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                        QStringLiteral("--address=unix:path=%1/bus").arg(m_busDir.path())});
        // A start failure here usually means the binary is absent, so the test is skipped rather
        // than failed.
        if (!m_daemon.waitForStarted(5000))
            KESTROVA_SKIP_MISSING() << "dbus-daemon is not installed";
        ASSERT_TRUE(m_daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        // Named connections are shared across the whole process, so the fixture's address goes
        // into each name to keep it apart from any other fixture instance.
        m_clientName = QStringLiteral("sleep-client-%1").arg(quintptr(this));
        m_servicesName = QStringLiteral("sleep-services-%1").arg(quintptr(this));
        // Two connections, so that the preventer's calls travel through the bus to a separate peer
        // instead of being looped back inside one connection.
        m_client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, m_clientName));
        m_services = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, m_servicesName));
        ASSERT_TRUE(m_client->isConnected() && m_services->isConnected());
        // ExportAllSlots makes the public slots Inhibit and UnInhibit callable as D-Bus methods at
        // these paths.
        ASSERT_TRUE(m_services->registerObject(QStringLiteral("/org/freedesktop/login1"), &m_logind,
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_services->registerObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &m_screenSaver,
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_services->registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(m_services->registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
        m_log.emplace();
    }

    void TearDown() override
    {
        // The recorder goes first, before any connection or the daemon is torn down.
        m_log.reset();
        m_client.reset();
        m_services.reset();
        // Resetting the unique_ptrs drops only the copies; the named connections stay registered
        // until they are disconnected by name here.
        QDBusConnection::disconnectFromBus(m_clientName);
        QDBusConnection::disconnectFromBus(m_servicesName);
        m_daemon.kill();
        // Reaps the killed daemon so no zombie process outlives the test.
        m_daemon.waitForFinished();
    }

    // Returns a copy that shares the underlying named connection, handed to the preventer for both
    // services.
    QDBusConnection bus() const { return *m_client; }

    const QString reason = QStringLiteral("Keep the computer awake while an active recording is running.");
    FakeLogind m_logind;
    FakeScreenSaver m_screenSaver;
    QTemporaryDir m_busDir;
    QProcess m_daemon;
    QString m_clientName;
    QString m_servicesName;
    std::unique_ptr<QDBusConnection> m_client;
    std::unique_ptr<QDBusConnection> m_services;
    std::optional<test::LogRecorder> m_log;
};

TEST_F(SleepPreventerTest, TwoRequestsHoldOneInhibitionReleasedOnce)
{
    ProcessInfoRecordingSleepPreventer preventer(bus(), bus());
    preventer.setPreventingSleep(true, reason);
    preventer.setPreventingSleep(true, reason);
    // Waits for both replies to have reached the preventer before anything is counted.
    ASSERT_TRUE(test::processEventsUntil([&] { return preventer.holdsLogindLock() && preventer.holdsScreenSaverCookie(); }));
    // An always-false predicate just pumps events for 100 ms, giving a stray second Inhibit time
    // to arrive before the counts below are checked.
    test::processEventsUntil([] { return false; }, 100);

    EXPECT_EQ(m_logind.calls, QStringList{QStringLiteral("sleep:idle|Kestrova|") + reason + QStringLiteral("|block")});
    EXPECT_EQ(m_screenSaver.inhibits, QStringList{QStringLiteral("Kestrova|") + reason});
    ASSERT_EQ(m_logind.readEnds.size(), 1u);
    EXPECT_TRUE(m_logind.isHeld(0));
    EXPECT_EQ(m_log->count(QStringLiteral("INFO: Enabled sleep prevention for the active recording.")), 1);
    EXPECT_EQ(m_log->count(QStringLiteral("WARN:")), 0);

    preventer.setPreventingSleep(false, reason);
    preventer.setPreventingSleep(false, reason);
    // Released means the preventer has closed its write end, which makes the fake's read end hang
    // up, and has sent UnInhibit.
    EXPECT_TRUE(test::processEventsUntil([&] { return !m_logind.isHeld(0) && !m_screenSaver.released.isEmpty(); }));
    test::processEventsUntil([] { return false; }, 100);
    // 42 is the one cookie FakeScreenSaver handed out.
    EXPECT_EQ(m_screenSaver.released, QList<uint>{42});
    EXPECT_EQ(m_log->count(QStringLiteral("INFO: Released sleep prevention for the active recording.")), 1);
}

TEST_F(SleepPreventerTest, ReleasingBeforeTheRepliesArriveLeavesNothingHeld)
{
    ProcessInfoRecordingSleepPreventer preventer(bus(), bus());
    preventer.setPreventingSleep(true, reason);
    preventer.setPreventingSleep(false, reason); // replies are still on their way
    // Both requests must reach the fakes first; only then can the replies come back to a preventer
    // that no longer wants them.
    ASSERT_TRUE(test::processEventsUntil([&] { return m_logind.readEnds.size() == 1 && !m_screenSaver.inhibits.isEmpty(); }));
    // The late replies must be released at once: the pipe's write end closed and cookie 42 given
    // back.
    EXPECT_TRUE(test::processEventsUntil([&] { return !m_logind.isHeld(0) && m_screenSaver.released == QList<uint>{42}; }));
    EXPECT_FALSE(preventer.isActive());
}

TEST_F(SleepPreventerTest, MissingServicesGiveOneWarningAndTheRecordingGoesOn)
{
    // A connection to nowhere: every call fails at once, as without logind or a
    // screensaver service.
    ProcessInfoRecordingSleepPreventer preventer(QDBusConnection(QStringLiteral("no-such-bus")),
                                                 QDBusConnection(QStringLiteral("no-such-bus")));
    preventer.setPreventingSleep(true, reason);
    // Waits up to 2 s for the first warning, then 100 ms more so that a second one would be
    // counted.
    test::processEventsUntil([&] { return m_log->count(QStringLiteral("WARN:")) > 0; }, 2000);
    test::processEventsUntil([] { return false; }, 100);
    // The request stays in force even though neither service could be reached.
    EXPECT_TRUE(preventer.isActive());
    EXPECT_EQ(m_log->count(QStringLiteral("WARN:")), 1);
    EXPECT_EQ(m_log->count(QStringLiteral("INFO: Enabled sleep prevention for the active recording.")), 1);
    preventer.setPreventingSleep(false, reason);
    // Checked without pumping events, so the release message is logged synchronously even though
    // nothing is held.
    EXPECT_EQ(m_log->count(QStringLiteral("INFO: Released sleep prevention for the active recording.")), 1);
}

TEST_F(SleepPreventerTest, DisablingWithoutAnActivityDoesNothing)
{
    ProcessInfoRecordingSleepPreventer preventer(bus(), bus());
    preventer.setPreventingSleep(false, reason);
    test::processEventsUntil([] { return false; }, 100);
    EXPECT_TRUE(m_logind.calls.isEmpty());
    EXPECT_TRUE(m_screenSaver.released.isEmpty());
    // Not even a log line: a release with nothing requested is silent.
    EXPECT_TRUE(m_log->lines().isEmpty());
}

} // namespace

#include "SleepPreventerTest.moc"
