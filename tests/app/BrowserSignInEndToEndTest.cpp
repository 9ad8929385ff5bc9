// Browser sign-in end to end: the running headless service asks the desktop to
// open the sign-in page, headless Chromium signs in on the development stack's
// web page, and the callback address travels xdg-open -> the registered desktop
// entry -> `kestrova %u` -> the running service. Everything is real except the
// browser launching the handler itself, which headless Chromium does not do:
// the test reads the callback from the browser's navigation and runs xdg-open.
#include "common/AppProcessFixture.h"
#include "common/FreePort.h"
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

// Runs the service as a separate process against a local development backend. The desktop's URL
// handling is redirected into the test root, so the addresses it opens can be observed. SetUp
// starts the backend, points the app's configuration at it, installs a recorder as the web
// browser, stores settings, and waits until the backend's health check passes.
class BrowserSignInEndToEnd : public test::AppProcessFixture {
protected:
    std::unique_ptr<QProcess> devstack;
    QString openedFile;

    void SetUp() override
    {
        // The test is skipped, not failed, when the services or a display are missing.
        if (!testServicesRun() || qEnvironmentVariableIsEmpty("DISPLAY"))
            KESTROVA_SKIP_MISSING() << "needs the test services with a display (scripts/with-test-services.sh)";
        for (const char* tool : {"chromium", "chromedriver", "xdg-open"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                KESTROVA_SKIP_MISSING() << tool << " is not installed (scripts/packages.txt)";
        }
        // Two distinct free loopback ports: one for the API and one for the web sign-in page.
        const QList<int> ports = test::freeLoopbackPorts(2);
        ASSERT_EQ(ports.size(), 2);
        const int port = ports[0];
        const int webPort = ports[1];
        devstack = std::make_unique<QProcess>();
        // The backend's standard error is forwarded, so its errors appear in the test output.
        devstack->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        devstack->start(QStringLiteral(KESTROVA_DEVSTACK_BINARY),
            {QStringLiteral("--data-dir"), root.filePath(QStringLiteral("devstack")), QStringLiteral("--port"),
                QString::number(port), QStringLiteral("--web-port"), QString::number(webPort), QStringLiteral("--quiet")});
        ASSERT_TRUE(devstack->waitForStarted());

        const QString api = QStringLiteral("http://127.0.0.1:%1").arg(port);
        // The API, backend functions and web base addresses all point at the local backend. A
        // unique bundle identifier is used for this run.
        ASSERT_NO_FATAL_FAILURE(useDictionary({
            {"CFBundleIdentifier", uniqueIdentifier(QStringLiteral("com.corvanlab.kestrovabrowser"))},
            {"KestrovaSupabaseURL", api},
            {"KestrovaBackendBaseURL", api + QStringLiteral("/functions/v1")},
            {"KestrovaWebBaseURL", QStringLiteral("http://127.0.0.1:%1").arg(webPort)},
        }, {QStringLiteral("XDG_DATA_DIRS=system"), QStringLiteral("XDG_CONFIG_DIRS=etc")}));
        // The desktop's own programs (xdg-open) run on the test display.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            if (!qEnvironmentVariableIsEmpty(name))
                environment.insert(QString::fromLatin1(name), qEnvironmentVariable(name));
        }
        // Without XDG_CURRENT_DESKTOP and BROWSER, xdg-open uses the generic MIME lookup, which
        // the mimeapps.list written below steers to the recorder.
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.remove(QStringLiteral("BROWSER"));

        // The desktop's web browser for this run records what it is asked to open.
        openedFile = root.filePath(QStringLiteral("opened.txt"));
        const QString recorder = root.filePath(QStringLiteral("record-url.sh"));
        // The recorder writes its first argument to opened.txt, replacing earlier content.
        // readOpened trims what it reads.
        writeFile(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > " + openedFile.toUtf8() + "\n");
        QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The recorder's desktop entry declares it an http handler, and mimeapps.list makes it the
        // default for that scheme.
        writeFile(root.filePath(QStringLiteral("data/applications/record-url.desktop")),
            "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.toUtf8()
                + " %u\nMimeType=x-scheme-handler/http;\n");
        writeFile(root.filePath(QStringLiteral("config/mimeapps.list")),
            "[Default Applications]\nx-scheme-handler/http=record-url.desktop;\n");

        // Settings are saved before the service starts. Recordings go under the root, and update
        // checks are off.
        SettingsStore settingsStore(configuration());
        AppSettings settings = settingsStore.load();
        settings.outputDirectory = root.filePath(QStringLiteral("recordings"));
        settings.automaticallyCheckForUpdates = false;
        settingsStore.save(settings);

        // Polls the health endpoint with curl for up to 20 s. With -f, curl fails on an HTTP error
        // status, so only a successful answer ends the wait.
        ASSERT_TRUE(test::processEventsUntil([&] {
            QProcess curl;
            curl.start(QStringLiteral("curl"), {QStringLiteral("-sf"), api + QStringLiteral("/health")});
            return curl.waitForFinished(5000) && curl.exitCode() == 0;
        }, 20000));
    }

    void TearDown() override
    {
        // The fixture's own teardown runs first. The backend then gets 10 s to exit after
        // terminate before it is killed.
        AppProcessFixture::TearDown();
        if (devstack) {
            devstack->terminate();
            if (!devstack->waitForFinished(10000))
                devstack->kill();
        }
    }

    static void writeFile(const QString& path, const QByteArray& contents)
    {
        // Missing parent folders are created first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // A fatal assertion in this helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }

    void startService()
    {
        startApp();
        ASSERT_TRUE(waitUntilAnswering());
    }
    void stopService()
    {
        // A terminated service must finish within 10 s with exit code 0.
        app->terminate();
        ASSERT_TRUE(app->waitForFinished(10000));
        EXPECT_EQ(app->exitCode(), 0);
        app.reset();
    }
    // Runs the status verb as a separate client and returns its standard output.
    QString status() { return run({QStringLiteral("status")}).out; }
    bool waitForStatus(const QString& fragment, int timeoutMs = 30000)
    {
        // Repeats the status query until its output contains the fragment, waiting up to 30 s by
        // default.
        return test::processEventsUntil([&] { return status().contains(fragment); }, timeoutMs);
    }
    QString readOpened()
    {
        QFile file(openedFile);
        // A file that has not been written yet reads as empty, which the waits treat as not yet
        // opened.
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
    // Asks the desktop database which entry handles the app's scheme; it must be the entry the
    // service registered.
    const Result query = runProgram(QStringLiteral("xdg-mime"),
        {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/kestrova")});
    EXPECT_EQ(query.out.trimmed(), config.bundleIdentifier + QStringLiteral(".desktop"));

    // The verb prints the address the service asked the desktop to open.
    const Result signIn = run({QStringLiteral("sign-in")});
    ASSERT_EQ(signIn.exitCode, 0) << signIn.err.toStdString();
    // The address is taken as the last space-separated word of the verb's output.
    const QString printed = signIn.out.section(QLatin1Char(' '), -1).trimmed();
    ASSERT_TRUE(printed.startsWith(config.webBaseURL.toString() + QStringLiteral("/login?"))) << signIn.out.toStdString();
    // The recorder runs outside the test process, so the test waits up to 20 s for opened.txt to
    // fill.
    ASSERT_TRUE(test::processEventsUntil([&] { return !readOpened().isEmpty(); }, 20000));
    EXPECT_EQ(readOpened(), printed);
    EXPECT_TRUE(waitForStatus(QStringLiteral("Account: signing in")));

    const QString callbackFile = root.filePath(QStringLiteral("callback.txt"));
    // The browser script receives the opened login address, the account and the file for the
    // callback it captures, with up to 180 s to finish.
    const Result browser = runProgram(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(KESTROVA_BROWSER_SCRIPT), readOpened(), QStringLiteral("e2e@example.test"), callbackFile}, 180000);
    ASSERT_EQ(browser.exitCode, 0) << browser.err.toStdString();
    QFile callbackText(callbackFile);
    ASSERT_TRUE(callbackText.open(QIODevice::ReadOnly));
    const QString callback = QString::fromUtf8(callbackText.readAll()).trimmed();
    ASSERT_TRUE(callback.startsWith(QStringLiteral("kestrova://auth/callback?code="))) << callback.toStdString();

    // The desktop hands the address to `kestrova %u`, which hands it to the service.
    const Result opened = runProgram(QStringLiteral("xdg-open"), {callback});
    // xdg-open resolves the scheme to the registered entry, which passes the address to the
    // running service.
    EXPECT_EQ(opened.exitCode, 0) << opened.out.toStdString() << opened.err.toStdString();
    ASSERT_TRUE(waitForStatus(QStringLiteral("Account: signed in as e2e@example.test")));
    // Account sync completes some time after sign-in, so the log is polled before its stage lines
    // are checked.
    ASSERT_TRUE(test::processEventsUntil([&] { return logText().contains(QStringLiteral("Account sync completed.")); }));
    EXPECT_TRUE(logText().contains(QStringLiteral("Account sync stage completed: fetchAppUser appUserID=")));
    EXPECT_TRUE(logText().contains(QStringLiteral("Signed in to Kestrova: Signed in successfully. You can start recording now.")));

    // The same address again is refused, and says why.
    const Result replay = run({callback});
    // Each callback address is accepted only once; a second use exits with 1 and gives the reason
    // on stderr.
    EXPECT_EQ(replay.exitCode, 1);
    EXPECT_TRUE(replay.err.contains(QStringLiteral("already used"))) << replay.err.toStdString();

    // Tokens live in the Secret Service and nowhere on disk.
    const auto tokens = AuthSessionStore(KeychainStore(config.keychainService)).load();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->userEmail, QStringLiteral("e2e@example.test"));
    // Every file under the root, hidden ones included, is scanned for either token's text. The
    // backend's own data is skipped.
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
    // At least two completions are expected: one from the sign-in and one from the restored
    // session after the restart.
    ASSERT_TRUE(test::processEventsUntil([&] { return logText().count(QStringLiteral("Account sync completed.")) >= 2; }));
    EXPECT_TRUE(logText().contains(QStringLiteral("Restored session for e2e@example.test.")));

    // Signing out clears the stored session.
    const Result signOut = run({QStringLiteral("sign-out")});
    EXPECT_EQ(signOut.exitCode, 0) << signOut.err.toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("Account: signed out")));
    // After sign-out, loading from the Secret Service finds no stored session.
    EXPECT_FALSE(AuthSessionStore(KeychainStore(config.keychainService)).load());
}
