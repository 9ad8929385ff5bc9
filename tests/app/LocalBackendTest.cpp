// The local backend started by the application: which configurations start it,
// and the real backend executable started, found already running, failing to
// start and stopped, on free loopback ports.
#include "app/LocalBackend.h"
#include "common/FreePort.h"
#include "common/OtherUserProcess.h"
#include "common/ProcessProbes.h"
#include "common/TestSupport.h"
#include "foundation/AppLogger.h"
#include "foundation/SocketOwner.h"
#include "services/HttpTransfer.h"
#include "services/LocalServiceAddresses.h"
#include "services/URLError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrova;
using kestrova::test::answersOnLoopback;
using kestrova::test::processGone;

namespace {

using Progress = LocalServiceStarting::Progress;

// Listens on port 0 so the system picks a free loopback port and returns its number. The server
// closes when it goes out of scope, so the port is released before the caller uses the number.
int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

TEST(LocalBackendOptions, OnlyTheLoopbackDefaultServiceIsStartedHere)
{
    QTemporaryDir root;
    // Points the data location into the temporary root so the expected data directory below is
    // predictable. It is unset again at the end of the test.
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
    const struct {
        const char* supabase;
        const char* backend;
        bool local;
    } cases[] = {
        {nullptr, nullptr, true},
        {"http://127.0.0.1:54321/", "http://127.0.0.1:54321/functions/v1/", true},
        {"https://auth.example.com", nullptr, false},
        {nullptr, "https://api.example.com/functions/v1", false},
        {"http://localhost:54321", "http://localhost:54321/functions/v1", false},
        {"http://127.0.0.1:54322", "http://127.0.0.1:54322/functions/v1", false},
    };
    for (const auto& c : cases) {
        // The anon key is always given, because the started service is expected to receive it as
        // "--anon-key" next to the callback URL.
        QVariantMap dictionary{{QStringLiteral("KestrovaSupabaseAnonKey"), QStringLiteral("anon-key")}};
        if (c.supabase)
            dictionary.insert(QStringLiteral("KestrovaSupabaseURL"), QString::fromLatin1(c.supabase));
        if (c.backend)
            dictionary.insert(QStringLiteral("KestrovaBackendBaseURL"), QString::fromLatin1(c.backend));
        const AppConfiguration configuration = AppConfiguration::fromDictionary(dictionary);
        const auto options = localBackendOptions(configuration, root.filePath(QStringLiteral("usr/bin")));
        // Labels any failure with the case, showing "default" where a URL is left out.
        SCOPED_TRACE(std::string(c.supabase ? c.supabase : "default") + " " + (c.backend ? c.backend : "default"));
        ASSERT_EQ(options.has_value(), c.local);
        if (!options)
            continue;
        EXPECT_EQ(options->port, 54321);
        EXPECT_EQ(options->webPort, 3000);
        EXPECT_EQ(options->host, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(options->dataDirectory, root.filePath(QStringLiteral("data/Kestrova/local-backend")));
        EXPECT_TRUE(options->extraArguments.join(QLatin1Char(' ')).contains(
            QStringLiteral("--anon-key anon-key --callback-url kestrova://auth/callback")));
    }
    qunsetenv("XDG_DATA_HOME");
}

// For an application in usr/bin, the installed program is looked for at
// usr/lib/kestrova/kestrova-devstack. Options are returned even when nothing is found, with an
// empty program, so the places searched can be reported when the start is attempted.
TEST(LocalBackendOptions, TheExecutableIsFoundBesideAnInstallationOrInTheBuildTree)
{
    const AppConfiguration configuration = AppConfiguration::fromDictionary({});
    const struct {
        const char* executable; // relative to the root; the application is in usr/bin
        const char* found;
    } cases[] = {
        {"usr/lib/kestrova/kestrova-devstack", "usr/lib/kestrova/kestrova-devstack"},
        {"usr/lib/kestrova/other", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh root, so a file written for one case is never found in the next.
        QTemporaryDir root;
        QDir().mkpath(root.filePath(QStringLiteral("usr/bin")));
        if (c.executable) {
            const QString path = root.filePath(QString::fromLatin1(c.executable));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The file is empty and is only made owner-readable and executable. Its name and place
            // decide whether it is found; the other case differs only by name and is not found.
            file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        }
        const auto options = localBackendOptions(configuration, root.filePath(QStringLiteral("usr/bin")));
        ASSERT_TRUE(options);
        EXPECT_EQ(options->program, c.found ? root.filePath(QString::fromLatin1(c.found)) : QString()) << c.executable;
        // The same two candidate paths are searched in every case, whichever is found.
        EXPECT_EQ(options->searchedPrograms.size(), 2);
    }
    // The build tree: src/app beside tools/devstack.
    QTemporaryDir build;
    // In a build tree the application sits in src/app, and the program is found two levels up
    // under tools/devstack.
    QDir().mkpath(build.filePath(QStringLiteral("src/app")));
    QDir().mkpath(build.filePath(QStringLiteral("tools/devstack")));
    QFile program(build.filePath(QStringLiteral("tools/devstack/kestrova-devstack")));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(localBackendOptions(configuration, build.filePath(QStringLiteral("src/app")))->program, program.fileName());
}

// Each test gets a temporary root, two freshly chosen ports and the real backend executable. The
// progress callbacks are recorded in order in progress, and their reasons in reasons at the same
// index.
class LocalBackendProcess : public ::testing::Test {
protected:
    QTemporaryDir root;
    LocalBackendOptions options;
    QList<Progress> progress;
    QStringList reasons;

    void SetUp() override
    {
        qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
        AppLogger::setConfiguration(AppConfiguration::fromDictionary({}));
        // KESTROVA_DEVSTACK_BINARY is a compile-time definition naming the real executable.
        options.program = QStringLiteral(KESTROVA_DEVSTACK_BINARY);
        options.dataDirectory = root.filePath(QStringLiteral("local-backend"));
        options.port = quint16(freePort());
        options.webPort = quint16(freePort());
        options.extraArguments = {QStringLiteral("--quiet")};
        // The user's runtime folder exists; the app makes its own folder inside.
        QDir().mkpath(root.filePath(QStringLiteral("run")));
        // Only run/ exists, so the backend must create run/kestrova itself; a later test checks
        // that folder is 0700.
        options.runtimeRecordPath = root.filePath(QStringLiteral("run/kestrova/local-backend.json"));
        // LocalServiceAddresses keeps moved ports for the whole process. It is cleared before and
        // after each test so one test's moves never redirect another test's addresses.
        LocalServiceAddresses::clearMoves();
    }
    void TearDown() override
    {
        LocalServiceAddresses::clearMoves();
        AppLogger::flush();
        qunsetenv("XDG_DATA_HOME");
    }

    std::unique_ptr<LocalBackend> make()
    {
        auto backend = std::make_unique<LocalBackend>(options);
        // Appends the progress value and its reason together, so reasons.last() is the reason
        // given with progress.last().
        backend->onProgress = [this](Progress p, const QString& reason) {
            progress << p;
            reasons << reason;
        };
        return backend;
    }
    // Runs the coroutine to completion. std::nullopt means the service answers; a string is the
    // reason it does not.
    static std::optional<QString> ensure(LocalBackend& backend)
    {
        return test::runTask(backend.ensureAnswering());
    }
    QString log()
    {
        // Flushes first so every line logged so far is in the file. An unreadable file reads as an
        // empty log.
        AppLogger::flush();
        QFile file(AppLogger::logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(LocalBackendProcess, StartsWhenNothingAnswersServesBothPortsAndStopsWithItsOwner)
{
    // Precondition: nothing listens on the chosen port yet, so the backend has to start its own
    // process.
    ASSERT_FALSE(answersOnLoopback(options.port));
    auto backend = make();
    EXPECT_EQ(ensure(*backend), std::nullopt);
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::started}));
    const qint64 pid = backend->processId();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(answersOnLoopback(options.port));
    EXPECT_TRUE(answersOnLoopback(options.webPort));
    // 0x0077 masks the group and other permission bits. Zero means only the owner can use the data
    // folder.
    EXPECT_EQ(QFileInfo(options.dataDirectory).permissions().toInt() & 0x0077, 0) << "the data folder is the user's alone";
    EXPECT_TRUE(QFile::exists(options.dataDirectory + QStringLiteral("/devstack.sqlite3")));
    EXPECT_EQ(log().count(QStringLiteral("Starting the local Kestrova service: ")), 1);
    EXPECT_TRUE(log().contains(QStringLiteral("The local Kestrova service answers at http://127.0.0.1:%1 and http://127.0.0.1:%2 (process %3).")
                                   .arg(options.port)
                                   .arg(options.webPort)
                                   .arg(pid)));

    // Asked again, the same child answers.
    EXPECT_EQ(ensure(*backend), std::nullopt);
    EXPECT_EQ(backend->processId(), pid);
    EXPECT_EQ(progress.size(), 2);

    // Destroying the LocalBackend stops the child. Afterwards the pid is gone and the port is
    // closed.
    backend.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(answersOnLoopback(options.port));
    EXPECT_TRUE(log().contains(QStringLiteral("Stopped the local Kestrova service.")));
}

TEST_F(LocalBackendProcess, SomethingAlreadyAnsweringIsUsedNotReplaced)
{
    // A bare listener that never replies counts as answering. The backend starts no process,
    // reports no progress and does not even create its data folder.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, options.port));
    auto backend = make();
    EXPECT_EQ(ensure(*backend), std::nullopt);
    EXPECT_TRUE(progress.isEmpty());
    EXPECT_EQ(backend->processId(), 0);
    EXPECT_FALSE(QFileInfo::exists(options.dataDirectory));
    EXPECT_TRUE(log().contains(QStringLiteral("Using the Kestrova service already answering at http://127.0.0.1:%1.").arg(options.port)));
}

TEST_F(LocalBackendProcess, CallersDuringOneStartShareIt)
{
    auto backend = make();
    // Both start as "unset", so a coroutine that never assigned its result cannot pass as
    // std::nullopt.
    std::optional<QString> first = QStringLiteral("unset"), second = QStringLiteral("unset");
    int done = 0;
    auto wait = [&](std::optional<QString>& into) -> QCoro::Task<> {
        into = co_await backend->ensureAnswering();
        ++done;
    };
    // Both calls are made before either finishes, and a and b keep the tasks alive while the event
    // loop runs. A single starting/started pair shows they joined one start.
    auto a = wait(first);
    auto b = wait(second);
    ASSERT_TRUE(test::processEventsUntil([&] { return done == 2; }, 60000));
    EXPECT_EQ(first, std::nullopt);
    EXPECT_EQ(second, std::nullopt);
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::started}));
}

TEST_F(LocalBackendProcess, AStartThatFailsSaysWhyAndTheNextCallTriesAgain)
{
    // The web port taken: the backend stops at start and says why.
    auto blocker = std::make_unique<QTcpServer>();
    // Holding the web port makes the real executable exit with code 1. The reason then combines
    // the exit code with the line the program printed.
    ASSERT_TRUE(blocker->listen(QHostAddress::LocalHost, options.webPort));
    auto backend = make();
    const std::optional<QString> failure = ensure(*backend);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, QStringLiteral("it stopped with exit code 1: kestrova-devstack: Cannot listen on 127.0.0.1:%1").arg(options.webPort));
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::failed}));
    EXPECT_EQ(reasons.last(), *failure);
    // The failure is logged at ERROR level under the lifecycle category, with the same reason.
    EXPECT_TRUE(log().contains(QStringLiteral("[ERROR] [lifecycle] The local Kestrova service could not start: ") + *failure));
    EXPECT_FALSE(answersOnLoopback(options.port));

    // Releasing the port and asking again on the same object starts it successfully, so a failed
    // start is not remembered as final.
    blocker.reset();
    EXPECT_EQ(ensure(*backend), std::nullopt);
    EXPECT_EQ(progress.last(), Progress::started);
    EXPECT_TRUE(answersOnLoopback(options.webPort));
}

TEST_F(LocalBackendProcess, AMissingOrSilentExecutableFailsAndLeavesNoProcess)
{
    // Never installed.
    options.program.clear();
    options.searchedPrograms = {QStringLiteral("/nowhere/lib/kestrova/kestrova-devstack")};
    {
        auto backend = make();
        EXPECT_EQ(ensure(*backend),
            QStringLiteral("kestrova-devstack is not installed (looked for /nowhere/lib/kestrova/kestrova-devstack)"));
    }

    // Runs, but never answers: given up after the start timeout, and stopped.
    const QString silent = root.filePath(QStringLiteral("silent.sh"));
    QFile script(silent);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script records its own pid beside itself ($0 is the script path) and then execs sleep.
    // That pid stays the running process's pid, so the check below can see whether the backend
    // killed it.
    script.write("#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    options.program = silent;
    // A 1500 ms timeout is shown as "1 s" in the expected message.
    options.startTimeout = std::chrono::milliseconds(1500);
    // Clears the progress recorded so far, so the expectation below covers only the second
    // backend.
    progress.clear();
    auto backend = make();
    EXPECT_EQ(ensure(*backend), QStringLiteral("no answer at http://127.0.0.1:%1 after 1 s").arg(options.port));
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::failed}));
    QFile pidFile(silent + QStringLiteral(".pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(processGone(pidFile.readAll().trimmed().toLongLong()));
    EXPECT_EQ(backend->processId(), 0);
}

// What the app sends to the configured auth address, as every service client
// does: the status of the answer, or the transfer's error.
QString sendWithToken(const QString& url)
{
    QNetworkAccessManager manager;
    HttpTransfer transfer;
    transfer.request = QNetworkRequest(QUrl(url));
    // The token is made up. The app's own backend answers it with 401, which the tests below use
    // as proof the request reached it.
    transfer.request.setRawHeader("Authorization", "Bearer secret-access-token");
    try {
        const HttpResponse response = test::runTask(sendHttpRequest(&manager, transfer));
        // A response without a status reads as "0".
        return QString::number(response.statusCode.value_or(0));
    } catch (const URLError& error) {
        // A refused or failed transfer returns its message instead, so callers compare one string
        // whether or not anything was sent.
        return error.message();
    }
}

quint16 portOf(const QString& url)
{
    // Gives the port a request to this URL would really use: the moved port if the backend moved,
    // otherwise the URL's own port.
    return quint16(LocalServiceAddresses::resolved(QUrl(url)).port());
}

bool ownedByThisUser(quint16 port)
{
    // True only when exactly one listener owner is found on that port and it is this process's
    // effective uid.
    return listenerOwners(*TcpEndpoint::parse("127.0.0.1", port)) == std::vector<uid_t>{::geteuid()};
}

TEST_F(LocalBackendProcess, AnotherUsersListenerGetsNothingAndTheAppsOwnBackendIsUsed)
{
    const std::optional<uid_t> other = test::otherUser();
    if (!other)
        GTEST_SKIP() << "another user needs root to be made";
    // A listener run as another user on the configured port. It prints "received" if anything
    // reaches it.
    test::OtherUserProcess listener(test::kRecordingListenerScript, {QString::number(options.port)});
    ASSERT_TRUE(listener.waitFor(QStringLiteral("listening"))) << listener.errors().toStdString();
    const QString configured = QStringLiteral("http://127.0.0.1:%1/auth/v1/user").arg(options.port);

    // Before the backend moved, nothing goes there.
    EXPECT_EQ(sendWithToken(configured),
        QStringLiteral("Another program holds 127.0.0.1:%1: it runs as another user (uid %2), so nothing is sent there.")
            .arg(options.port)
            .arg(*other));

    // With the configured port held by another user, the backend starts its own process on free
    // ports and logs why.
    auto backend = make();
    EXPECT_EQ(ensure(*backend), std::nullopt);
    ASSERT_GT(backend->processId(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral(
        "Another program holds 127.0.0.1:%1: it runs as another user (uid %2); the local Kestrova service starts on free ports instead.")
                                   .arg(options.port)
                                   .arg(*other)));
    // The configured addresses now resolve to the moved ports, and both ports are held by this
    // user.
    const quint16 port = portOf(configured);
    const quint16 webPort = portOf(QStringLiteral("http://127.0.0.1:%1/login").arg(options.webPort));
    EXPECT_NE(port, options.port);
    EXPECT_NE(webPort, options.webPort);
    EXPECT_TRUE(ownedByThisUser(port));
    EXPECT_TRUE(ownedByThisUser(webPort));
    // The configured address reaches the app's own backend, which answers the made-up token.
    EXPECT_EQ(sendWithToken(configured), QStringLiteral("401"));
    EXPECT_FALSE(listener.output().contains(QStringLiteral("received"))) << listener.output().toStdString();

    // The ports are kept for a later start, private to the user.
    QFile record(options.runtimeRecordPath);
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // The moved ports are written as JSON with "port" and "webPort" keys.
    const QJsonObject kept = QJsonDocument::fromJson(record.readAll()).object();
    EXPECT_EQ(kept.value(QStringLiteral("port")).toInt(), port);
    EXPECT_EQ(kept.value(QStringLiteral("webPort")).toInt(), webPort);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(options.runtimeRecordPath).constData(), &info), 0);
    // st_mode & 0777 keeps the permission bits: the record is 0600 and its folder 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(options.runtimeRecordPath).absolutePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second start finds this user's backend there, not the other user's listener.
    LocalServiceAddresses::clearMoves();
    auto second = make();
    EXPECT_EQ(ensure(*second), std::nullopt);
    EXPECT_EQ(second->processId(), 0);
    EXPECT_EQ(portOf(configured), port);
    EXPECT_TRUE(log().contains(QStringLiteral("Using the Kestrova service already answering at http://127.0.0.1:%1.").arg(port)));
    EXPECT_EQ(sendWithToken(configured), QStringLiteral("401"));
    EXPECT_FALSE(listener.output().contains(QStringLiteral("received"))) << listener.output().toStdString();
}

TEST_F(LocalBackendProcess, ARecordOfPortsThatAreNotThisUsersIsNotFollowed)
{
    const std::optional<uid_t> other = test::otherUser();
    if (!other)
        GTEST_SKIP() << "another user needs root to be made";
    // The record names a port where another user listens (and one of this
    // user's): not used, the configured ports are.
    const int port = test::freeLoopbackPort();
    test::OtherUserProcess listener(test::kRecordingListenerScript, {QString::number(port)});
    ASSERT_TRUE(listener.waitFor(QStringLiteral("listening"))) << listener.errors().toStdString();
    QTcpServer ownWeb;
    ASSERT_TRUE(ownWeb.listen(QHostAddress::LocalHost, 0));
    QDir().mkpath(QFileInfo(options.runtimeRecordPath).absolutePath());
    ASSERT_TRUE(test::writeFileBytes(options.runtimeRecordPath,
        QStringLiteral("{\"port\":%1,\"webPort\":%2}").arg(port).arg(ownWeb.serverPort()).toUtf8()));
    auto backend = make();
    EXPECT_EQ(ensure(*backend), std::nullopt);
    EXPECT_GT(backend->processId(), 0);
    // The record is ignored: the configured port is not moved and this user's freshly started
    // backend holds it.
    EXPECT_EQ(portOf(QStringLiteral("http://127.0.0.1:%1").arg(options.port)), options.port);
    EXPECT_TRUE(ownedByThisUser(options.port));

    // A link in its place is not followed, even to a record of this user's listeners.
    QTcpServer a, b;
    ASSERT_TRUE(a.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(b.listen(QHostAddress::LocalHost, 0));
    // The record is replaced by a symbolic link to a file naming two of this user's listeners.
    // Even so, the configured port stays unmoved and nothing reaches the other user's listener.
    QFile::remove(options.runtimeRecordPath);
    const QString target = root.filePath(QStringLiteral("elsewhere.json"));
    ASSERT_TRUE(test::writeFileBytes(target,
        QStringLiteral("{\"port\":%1,\"webPort\":%2}").arg(a.serverPort()).arg(b.serverPort()).toUtf8()));
    ASSERT_TRUE(QFile::link(target, options.runtimeRecordPath));
    LocalServiceAddresses::clearMoves();
    auto again = make();
    EXPECT_EQ(ensure(*again), std::nullopt);
    EXPECT_EQ(portOf(QStringLiteral("http://127.0.0.1:%1").arg(options.port)), options.port);
    EXPECT_FALSE(listener.output().contains(QStringLiteral("received")));
}

TEST_F(LocalBackendProcess, TwoUsersAppsEachUseTheirOwnBackend)
{
    const std::optional<uid_t> other = test::otherUser();
    if (!other)
        GTEST_SKIP() << "another user needs root to be made";
    // The other user's backend took the configured ports first.
    QTemporaryDir otherData;
    // The other user's process must write into its data folder. A group of gid_t(-1) leaves the
    // group unchanged.
    ASSERT_EQ(::chown(QFile::encodeName(otherData.path()).constData(), *other, gid_t(-1)), 0);
    test::OtherUserProcess theirs(QStringList{options.program, QStringLiteral("--data-dir"), otherData.path(),
        QStringLiteral("--port"), QString::number(options.port), QStringLiteral("--web-port"),
        QString::number(options.webPort), QStringLiteral("--quiet")});
    // Waits until the other user's real backend reports both ports, so it holds the configured
    // ports before ours starts.
    ASSERT_TRUE(theirs.waitFor(QStringLiteral("auth and backend on"))) << theirs.errors().toStdString();

    auto ours = make();
    EXPECT_EQ(ensure(*ours), std::nullopt);
    const quint16 port = portOf(QStringLiteral("http://127.0.0.1:%1").arg(options.port));
    EXPECT_NE(port, options.port);
    EXPECT_TRUE(ownedByThisUser(port));
    // Ours moved to a port this user owns, while the configured port is still held by the other
    // uid alone.
    EXPECT_EQ(listenerOwners(*TcpEndpoint::parse("127.0.0.1", options.port)), std::vector<uid_t>{*other});
    // Our requests reach ours: its data folder is ours and the other's stays untouched by us.
    EXPECT_EQ(sendWithToken(QStringLiteral("http://127.0.0.1:%1/auth/v1/user").arg(options.port)), QStringLiteral("401"));
    EXPECT_TRUE(QFile::exists(options.dataDirectory + QStringLiteral("/devstack.sqlite3")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(otherData.path() + QStringLiteral("/devstack.sqlite3")).constData(), &info), 0);
    // The other user's database is still owned by that user, and ours exists in our own data
    // folder.
    EXPECT_EQ(info.st_uid, *other);
}

} // namespace
