// The local backend started by the application: which configurations start it,
// and the real backend executable started, found already running, failing to
// start and stopped, on free loopback ports.
#include "app/LocalBackend.h"
#include "common/ProcessProbes.h"
#include "common/TestSupport.h"
#include "foundation/AppLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;
using kestrova::test::answersOnLoopback;
using kestrova::test::processGone;

namespace {

using Progress = LocalServiceStarting::Progress;

int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

TEST(LocalBackendOptions, OnlyTheLoopbackDefaultServiceIsStartedHere)
{
    QTemporaryDir root;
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
        QVariantMap dictionary{{QStringLiteral("KestrovaSupabaseAnonKey"), QStringLiteral("anon-key")}};
        if (c.supabase)
            dictionary.insert(QStringLiteral("KestrovaSupabaseURL"), QString::fromLatin1(c.supabase));
        if (c.backend)
            dictionary.insert(QStringLiteral("KestrovaBackendBaseURL"), QString::fromLatin1(c.backend));
        const AppConfiguration configuration = AppConfiguration::fromDictionary(dictionary);
        const auto options = localBackendOptions(configuration, root.filePath(QStringLiteral("usr/bin")));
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
        QTemporaryDir root;
        QDir().mkpath(root.filePath(QStringLiteral("usr/bin")));
        if (c.executable) {
            const QString path = root.filePath(QString::fromLatin1(c.executable));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        }
        const auto options = localBackendOptions(configuration, root.filePath(QStringLiteral("usr/bin")));
        ASSERT_TRUE(options);
        EXPECT_EQ(options->program, c.found ? root.filePath(QString::fromLatin1(c.found)) : QString()) << c.executable;
        EXPECT_EQ(options->searchedPrograms.size(), 2);
    }
    // The build tree: src/app beside tools/devstack.
    QTemporaryDir build;
    QDir().mkpath(build.filePath(QStringLiteral("src/app")));
    QDir().mkpath(build.filePath(QStringLiteral("tools/devstack")));
    QFile program(build.filePath(QStringLiteral("tools/devstack/kestrova-devstack")));
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(localBackendOptions(configuration, build.filePath(QStringLiteral("src/app")))->program, program.fileName());
}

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
        options.program = QStringLiteral(KESTROVA_DEVSTACK_BINARY);
        options.dataDirectory = root.filePath(QStringLiteral("local-backend"));
        options.port = quint16(freePort());
        options.webPort = quint16(freePort());
        options.extraArguments = {QStringLiteral("--quiet")};
    }
    void TearDown() override
    {
        AppLogger::flush();
        qunsetenv("XDG_DATA_HOME");
    }

    std::unique_ptr<LocalBackend> make()
    {
        auto backend = std::make_unique<LocalBackend>(options);
        backend->onProgress = [this](Progress p, const QString& reason) {
            progress << p;
            reasons << reason;
        };
        return backend;
    }
    static std::optional<QString> ensure(LocalBackend& backend)
    {
        return test::runTask(backend.ensureAnswering());
    }
    QString log()
    {
        AppLogger::flush();
        QFile file(AppLogger::logFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(LocalBackendProcess, StartsWhenNothingAnswersServesBothPortsAndStopsWithItsOwner)
{
    ASSERT_FALSE(answersOnLoopback(options.port));
    auto backend = make();
    EXPECT_EQ(ensure(*backend), std::nullopt);
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::started}));
    const qint64 pid = backend->processId();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(answersOnLoopback(options.port));
    EXPECT_TRUE(answersOnLoopback(options.webPort));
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

    backend.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(answersOnLoopback(options.port));
    EXPECT_TRUE(log().contains(QStringLiteral("Stopped the local Kestrova service.")));
}

TEST_F(LocalBackendProcess, SomethingAlreadyAnsweringIsUsedNotReplaced)
{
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
    std::optional<QString> first = QStringLiteral("unset"), second = QStringLiteral("unset");
    int done = 0;
    auto wait = [&](std::optional<QString>& into) -> QCoro::Task<> {
        into = co_await backend->ensureAnswering();
        ++done;
    };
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
    ASSERT_TRUE(blocker->listen(QHostAddress::LocalHost, options.webPort));
    auto backend = make();
    const std::optional<QString> failure = ensure(*backend);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, QStringLiteral("it stopped with exit code 1: kestrova-devstack: Cannot listen on 127.0.0.1:%1").arg(options.webPort));
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::failed}));
    EXPECT_EQ(reasons.last(), *failure);
    EXPECT_TRUE(log().contains(QStringLiteral("[ERROR] [lifecycle] The local Kestrova service could not start: ") + *failure));
    EXPECT_FALSE(answersOnLoopback(options.port));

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
    script.write("#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    options.program = silent;
    options.startTimeout = std::chrono::milliseconds(1500);
    progress.clear();
    auto backend = make();
    EXPECT_EQ(ensure(*backend), QStringLiteral("no answer at http://127.0.0.1:%1 after 1 s").arg(options.port));
    EXPECT_EQ(progress, (QList<Progress>{Progress::starting, Progress::failed}));
    QFile pidFile(silent + QStringLiteral(".pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(processGone(pidFile.readAll().trimmed().toLongLong()));
    EXPECT_EQ(backend->processId(), 0);
}

} // namespace
