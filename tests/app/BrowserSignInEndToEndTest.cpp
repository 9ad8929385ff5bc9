// Browser sign-in end to end: the running headless service asks the desktop to
// open the sign-in page, headless Chromium signs in on the development stack's
// web page, and the callback address travels xdg-open -> the registered desktop
// entry -> `kestrova %u` -> the running service. Everything is real except the
// browser launching the handler itself, which headless Chromium does not do:
// the test reads the callback from the browser's navigation and runs xdg-open.
#include "common/Needs.h"
#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "foundation/SessionStores.h"
#include "foundation/SettingsStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

struct CommandResult {
    int exitCode = -1;
    QString out, err;
};

int freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

class BrowserSignInEndToEnd : public ::testing::Test {
protected:
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QVariantMap dictionary;
    std::unique_ptr<QProcess> devstack;
    std::unique_ptr<QProcess> service;
    QString openedFile;

    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KESTROVA_TEST_MIC_FIFO") || qEnvironmentVariableIsEmpty("DISPLAY"))
            KESTROVA_SKIP_MISSING() << "needs the test services with a display (scripts/with-test-services.sh)";
        for (const char* tool : {"chromium", "chromedriver", "xdg-open"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                KESTROVA_SKIP_MISSING() << tool << " is not installed (scripts/packages.txt)";
        }
        const int port = freePort();
        const int webPort = freePort();
        devstack = std::make_unique<QProcess>();
        devstack->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        devstack->start(QStringLiteral(KESTROVA_DEVSTACK_BINARY),
            {QStringLiteral("--data-dir"), root.filePath(QStringLiteral("devstack")), QStringLiteral("--port"),
                QString::number(port), QStringLiteral("--web-port"), QString::number(webPort), QStringLiteral("--quiet")});
        ASSERT_TRUE(devstack->waitForStarted());

        const QString suffix = QString::number(QCoreApplication::applicationPid());
        const QString api = QStringLiteral("http://127.0.0.1:%1").arg(port);
        dictionary = {
            {"CFBundleIdentifier", QStringLiteral("com.corvanlab.kestrovabrowser") + suffix},
            {"KestrovaSupabaseURL", api},
            {"KestrovaBackendBaseURL", api + QStringLiteral("/functions/v1")},
            {"KestrovaWebBaseURL", QStringLiteral("http://127.0.0.1:%1").arg(webPort)},
        };
        const QString infoFile = root.filePath(QStringLiteral("Info.json"));
        QFile info(infoFile);
        ASSERT_TRUE(info.open(QIODevice::WriteOnly));
        info.write(QJsonDocument(QJsonObject::fromVariantMap(dictionary)).toJson());
        info.close();

        for (const auto& [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                 {"TMPDIR", "tmp"}, {"XDG_DATA_DIRS", "system"}, {"XDG_CONFIG_DIRS", "etc"}}) {
            const QString path = root.filePath(QString::fromLatin1(sub));
            QDir().mkpath(path);
            environment.insert(QString::fromLatin1(name), path);
            qputenv(name, path.toUtf8());
        }
        environment.insert(QStringLiteral("KESTROVA_INFO_FILE"), infoFile);
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("BROWSER"));

        // The desktop's web browser for this run records what it is asked to open.
        openedFile = root.filePath(QStringLiteral("opened.txt"));
        const QString recorder = root.filePath(QStringLiteral("record-url.sh"));
        writeFile(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > " + openedFile.toUtf8() + "\n");
        QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(root.filePath(QStringLiteral("data/applications/record-url.desktop")),
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.toUtf8()
                + " %u\nMimeType=x-scheme-handler/http;\n");
        writeFile(root.filePath(QStringLiteral("config/mimeapps.list")),
            "[Default Applications]\nx-scheme-handler/http=record-url.desktop;\n");

        SettingsStore settingsStore(configuration());
        AppSettings settings = settingsStore.load();
        settings.outputDirectory = root.filePath(QStringLiteral("recordings"));
        settings.automaticallyCheckForUpdates = false;
        settingsStore.save(settings);

        ASSERT_TRUE(test::processEventsUntil([&] {
            QProcess curl;
            curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), api + QStringLiteral("/health")});
            return curl.waitForFinished(5000) && curl.exitCode() == 0;
        }, 20000));
    }

    void TearDown() override
    {
        for (auto* process : {&service, &devstack}) {
            if (*process) {
                (*process)->terminate();
                if (!(*process)->waitForFinished(10000))
                    (*process)->kill();
            }
        }
        for (const char* name : {"TMPDIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            qunsetenv(name);
    }

    static void writeFile(const QString& path, const QByteArray& contents)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    AppConfiguration configuration() const { return AppConfiguration::fromDictionary(dictionary); }

    CommandResult run(const QString& program, const QStringList& arguments, int timeoutMs = 60000)
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        CommandResult result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return result;
        }
        result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = QString::fromUtf8(process.readAllStandardOutput());
        result.err = QString::fromUtf8(process.readAllStandardError());
        return result;
    }
    CommandResult kestrova(const QStringList& arguments, int timeoutMs = 60000)
    {
        return run(QStringLiteral(KESTROVA_EXECUTABLE), arguments, timeoutMs);
    }

    void startService()
    {
        service = std::make_unique<QProcess>();
        service->setProcessEnvironment(environment);
        service->setProcessChannelMode(QProcess::ForwardedChannels);
        service->start(QStringLiteral(KESTROVA_EXECUTABLE), {QStringLiteral("--headless")});
        ASSERT_TRUE(service->waitForStarted());
        ASSERT_TRUE(test::processEventsUntil([&] { return kestrova({QStringLiteral("status")}).exitCode == 0; }, 20000));
    }
    void stopService()
    {
        service->terminate();
        ASSERT_TRUE(service->waitForFinished(10000));
        EXPECT_EQ(service->exitCode(), 0);
        service.reset();
    }
    QString status() { return kestrova({QStringLiteral("status")}).out; }
    bool waitForStatus(const QString& fragment, int timeoutMs = 30000)
    {
        return test::processEventsUntil([&] { return status().contains(fragment); }, timeoutMs);
    }
    QString log()
    {
        QFile file(QDir(configuration().appSupportDirectory()).filePath(QStringLiteral("logs/app.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString readOpened()
    {
        QFile file(openedFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }
};

} // namespace

TEST_F(BrowserSignInEndToEnd, SignsInThroughTheBrowserAndTheRegisteredHandler)
{
    const AppConfiguration config = configuration();
    startService();
    EXPECT_TRUE(status().contains(QStringLiteral("Account: signed out"))) << status().toStdString();

    // Start-up registered the handler in the user's folders.
    const QString entry = root.filePath(QStringLiteral("data/applications/") + config.bundleIdentifier + QStringLiteral(".desktop"));
    EXPECT_TRUE(QFile::exists(entry));
    const CommandResult query = run(QStringLiteral("xdg-mime"),
        {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/kestrova")});
    EXPECT_EQ(query.out.trimmed(), config.bundleIdentifier + QStringLiteral(".desktop"));

    // The verb prints the address the service asked the desktop to open.
    const CommandResult signIn = kestrova({QStringLiteral("sign-in")});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.err.toStdString();
    const QString printed = signIn.out.section(QLatin1Char(' '), -1).trimmed();
    ASSERT_TRUE(printed.startsWith(config.webBaseURL.toString() + QStringLiteral("/login?"))) << signIn.out.toStdString();
    ASSERT_TRUE(test::processEventsUntil([&] { return !readOpened().isEmpty(); }, 20000));
    EXPECT_EQ(readOpened(), printed);
    EXPECT_TRUE(waitForStatus(QStringLiteral("Account: signing in")));

    const QString callbackFile = root.filePath(QStringLiteral("callback.txt"));
    const CommandResult browser = run(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(KESTROVA_BROWSER_SCRIPT), readOpened(), QStringLiteral("e2e@example.test"), callbackFile}, 180000);
    ASSERT_EQ(browser.exitCode, 0) << browser.err.toStdString();
    QFile callbackText(callbackFile);
    ASSERT_TRUE(callbackText.open(QIODevice::ReadOnly));
    const QString callback = QString::fromUtf8(callbackText.readAll()).trimmed();
    ASSERT_TRUE(callback.startsWith(QStringLiteral("kestrova://auth/callback?code="))) << callback.toStdString();

    // The desktop hands the address to `kestrova %u`, which hands it to the service.
    const CommandResult opened = run(QStringLiteral("xdg-open"), {callback});
    EXPECT_EQ(opened.exitCode, 0) << opened.out.toStdString() << opened.err.toStdString();
    ASSERT_TRUE(waitForStatus(QStringLiteral("Account: signed in as e2e@example.test")));
    ASSERT_TRUE(test::processEventsUntil([&] { return log().contains(QStringLiteral("Account sync completed.")); }));
    EXPECT_TRUE(log().contains(QStringLiteral("Account sync stage completed: fetchAppUser appUserID=")));
    EXPECT_TRUE(log().contains(QStringLiteral("Signed in to Kestrova: Signed in successfully. You can start recording now.")));

    // The same address again is refused, and says why.
    const CommandResult replay = kestrova({callback});
    EXPECT_EQ(replay.exitCode, 1);
    EXPECT_TRUE(replay.err.contains(QStringLiteral("already used"))) << replay.err.toStdString();

    // Tokens live in the Secret Service and nowhere on disk.
    const auto tokens = AuthSessionStore(KeychainStore(config.keychainService)).load();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->userEmail, QStringLiteral("e2e@example.test"));
    QDirIterator files(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.fileName().contains(QStringLiteral("devstack")) || !file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray contents = file.readAll();
        EXPECT_FALSE(contents.contains(tokens->accessToken.toUtf8())) << file.fileName().toStdString();
        EXPECT_FALSE(contents.contains(tokens->refreshToken.toUtf8())) << file.fileName().toStdString();
    }

    // A restart keeps the sign-in and syncs again.
    stopService();
    startService();
    EXPECT_TRUE(waitForStatus(QStringLiteral("Account: signed in as e2e@example.test")));
    ASSERT_TRUE(test::processEventsUntil([&] { return log().count(QStringLiteral("Account sync completed.")) >= 2; }));
    EXPECT_TRUE(log().contains(QStringLiteral("Restored session for e2e@example.test.")));

    // Signing out clears the stored session.
    const CommandResult signOut = kestrova({QStringLiteral("sign-out")});
    EXPECT_EQ(signOut.exitCode, 0) << signOut.err.toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("Account: signed out")));
    EXPECT_FALSE(AuthSessionStore(KeychainStore(config.keychainService)).load());
}
