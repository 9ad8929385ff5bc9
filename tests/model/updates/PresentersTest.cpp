/*
 * Tests the update presenters on Linux. Alert texts are built from the app name and version. The
 * headless presenter sends them as a desktop notification over a private D-Bus and reports a
 * download request later through a callback. SystemFilePresenter opens a downloaded file in its
 * default handler, or asks a FileManager1 service to show it, or opens its folder when neither is
 * available. A stub xdg-mime on PATH decides which file types have a handler.
 */
#include "UpdatesTestSupport.h"

#include "common/FakeNotificationServer.h"
#include "common/PrivateBus.h"
#include "model/updates/HeadlessUpdateAlertPresenter.h"
#include "model/updates/SystemFilePresenter.h"
#include "platform/linux/DesktopNotifications.h"

#include <QDBusAbstractAdaptor>
#include <QMessageBox>
#include <QMutex>
#include <QThread>

using namespace kestrova;
using namespace kestrova::test;

// Checks the four dialog strings, with the app name and version substituted into the message and
// informative text.
TEST(UpdateAlertTexts, DialogTexts)
{
    const AlertTexts texts = appUpdateAlertTexts(QStringLiteral("Kestrova"), AppReleaseVersion(QStringLiteral("1.3.0")));
    EXPECT_EQ(texts.message, QStringLiteral("A new version of Kestrova is available."));
    EXPECT_EQ(texts.informativeText, QStringLiteral("Version 1.3.0 is ready to download."));
    EXPECT_EQ(texts.firstButton, QStringLiteral("Download Update"));
    EXPECT_EQ(texts.secondButton, QStringLiteral("Not Now"));
}

// MARK: - Headless alert

namespace {

// Each test gets its own D-Bus and a log folder configured from an empty configuration, so log
// lines can be read back.
class HeadlessAlertTest : public ::testing::Test {
protected:
    LogFolder log;
    PrivateBus bus;

    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        log.use(AppConfiguration::fromDictionary({}));
    }
    // Runs the presentation task to completion and returns the action the caller would act on.
    AppUpdateAlertAction present(HeadlessAppUpdateAlertPresenter& presenter, const char* version)
    {
        return runTask(presenter.presentUpdateAvailable(QStringLiteral("Kestrova"), AppReleaseVersion(QString::fromLatin1(version))));
    }
};

} // namespace

TEST_F(HeadlessAlertTest, NotificationWithDownloadActionReportsALateDownload)
{
    FakeNotificationServer server(bus.connect(QStringLiteral("server")));
    ASSERT_TRUE(server.registered());
    HeadlessAppUpdateAlertPresenter presenter(std::make_shared<DesktopNotifications>(bus.connect(QStringLiteral("client"))));
    QStringList requested;
    presenter.onDownloadRequested = [&](const AppReleaseVersion& version) { requested << version.version; };

    // The presenter answers notNow at once even though a notification was shown; a later download
    // arrives only through onDownloadRequested.
    EXPECT_EQ(present(presenter, "1.3.0"), AppUpdateAlertAction::notNow);
    ASSERT_EQ(server.notifications().size(), 1);
    const auto shown = server.notifications().first();
    EXPECT_EQ(shown.summary, QStringLiteral("A new version of Kestrova is available."));
    EXPECT_EQ(shown.body, QStringLiteral("Version 1.3.0 is ready to download."));
    // Notification actions alternate identifier and label, so this is one "download" action
    // labelled "Download Update".
    EXPECT_EQ(shown.actions, (QStringList{QStringLiteral("download"), QStringLiteral("Download Update")}));
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("[INFO] [updates] A new version of Kestrova is available. Version 1.3.0 is ready to download.")));

    server.invokeAction(shown.id, QStringLiteral("download"));
    // The action comes back asynchronously over the bus, hence the wait.
    ASSERT_TRUE(processEventsUntil([&] { return !requested.isEmpty(); }));
    EXPECT_EQ(requested, QStringList{QStringLiteral("1.3.0")});

    // A dismissed notification asks for nothing.
    present(presenter, "1.4.0");
    ASSERT_EQ(server.notifications().size(), 2);
    server.dismiss(server.notifications().last().id);
    server.invokeAction(server.notifications().last().id, QStringLiteral("download"));
    // The predicate never holds, so this spends its whole budget giving a late callback time to
    // arrive; requested must still hold only the first version.
    processEventsUntil([] { return false; }, 200);
    EXPECT_EQ(requested, QStringList{QStringLiteral("1.3.0")});
}

TEST_F(HeadlessAlertTest, WithoutActionsOrWithoutServiceOnlyWhatCanBeShown)
{
    {
        // The server is given only the body capability, and the notification it receives carries
        // no actions.
        FakeNotificationServer server(bus.connect(QStringLiteral("plain")), {QStringLiteral("body")});
        ASSERT_TRUE(server.registered());
        HeadlessAppUpdateAlertPresenter presenter(std::make_shared<DesktopNotifications>(bus.connect(QStringLiteral("c1"))));
        EXPECT_EQ(present(presenter, "1.3.0"), AppUpdateAlertAction::notNow);
        ASSERT_EQ(server.notifications().size(), 1);
        EXPECT_TRUE(server.notifications().first().actions.isEmpty());
    }
    // No notification service: the log line alone.
    HeadlessAppUpdateAlertPresenter presenter(std::make_shared<DesktopNotifications>(bus.connect(QStringLiteral("c2"))));
    EXPECT_EQ(present(presenter, "2.0"), AppUpdateAlertAction::notNow);
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("[INFO] [updates] A new version of Kestrova is available. Version 2.0 is ready to download.")));
}

// MARK: - Showing files

namespace {

// A stand-in file manager: records ShowItems calls; lives on its own thread.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // ShowItems runs on the manager's own thread while the test thread reads shown, so both sides
    // lock this mutex.
    QMutex mutex;
    QList<QStringList> shown;
public slots:
    // The second argument (a startup ID) is ignored; only the URIs are recorded.
    void ShowItems(const QStringList& uris, const QString&)
    {
        QMutexLocker lock(&mutex);
        shown << uris;
    }
};

class FilePresenterTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    PrivateBus bus;
    // Records each URL passed to it, so tests can see whether a file or a folder was opened.
    std::shared_ptr<RecordingWorkspaceOpener> opener = std::make_shared<RecordingWorkspaceOpener>();
    // Directory for stub executables; ScopedPath puts it on PATH.
    QString bin = root.filePath(QStringLiteral("bin"));

    // Creates Downloads/<name> under the temporary root with one byte, so the file exists on disk.
    QString file(const QString& name)
    {
        const QString path = root.filePath(QStringLiteral("Downloads/") + name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        return path;
    }
    // The stand-in answers `handler` for `type` and nothing for anything else.
    void installXdgMime(const QString& type, const QString& handler)
    {
        // The stub prints the handler only for the exact arguments "query default <type>"; any
        // other query exits 0 with no output, which means no handler.
        writeScript(bin, QStringLiteral("xdg-mime"),
            QStringLiteral("[ \"$1 $2 $3\" = 'query default %1' ] && echo %2\nexit 0").arg(type, handler).toUtf8());
    }
};

} // namespace

TEST_F(FilePresenterTest, FileWithAHandlerOpensItselfOtherwiseItsFolderShowsIt)
{
    const QString archive = file(QStringLiteral("Kestrova-1.3.0.tar.gz"));
    const QString image = file(QStringLiteral("Kestrova-1.3.0.AppImage"));
    // Only the compressed-tar type gets a handler, so the archive opens directly and the AppImage
    // does not.
    installXdgMime(QStringLiteral("application/x-compressed-tar"), QStringLiteral("org.gnome.FileRoller.desktop"));
    ScopedPath path(bin);

    QThread thread;
    FakeFileManager manager;
    QDBusConnection serverBus = bus.connect(QStringLiteral("fm"));
    // The file manager answers D-Bus calls from its own thread, separate from the presenter on the
    // test thread.
    manager.moveToThread(&thread);
    thread.start();
    ASSERT_TRUE(serverBus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
        QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serverBus.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    SystemFilePresenter presenter(opener, bus.connect(QStringLiteral("client")));
    presenter.openFile(archive);
    // Opening a file that has a handler goes straight to the opener, with nothing to wait for.
    EXPECT_EQ(opener->opened, QList<QUrl>{QUrl::fromLocalFile(archive)});

    presenter.openFile(image); // no handler for AppImages here
    ASSERT_TRUE(processEventsUntil([&] {
        QMutexLocker lock(&manager.mutex);
        return !manager.shown.isEmpty();
    }));
    {
        QMutexLocker lock(&manager.mutex);
        // ShowItems receives a one-item list holding the file's URI, not its folder.
        EXPECT_EQ(manager.shown.first(), QStringList{QUrl::fromLocalFile(image).toString()});
    }
    // The AppImage was shown through the file manager, not opened.
    EXPECT_EQ(opener->opened.size(), 1);

    // Unregisters the service and stops the thread before the locals are destroyed, since a
    // running QThread must not be destroyed.
    serverBus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    thread.quit();
    thread.wait();
}

TEST_F(FilePresenterTest, WithoutAFileManagerTheFolderOpens)
{
    const QString image = file(QStringLiteral("Kestrova-1.3.0.AppImage"));
    // Only the type "none" has a handler, so the AppImage has none, and no FileManager1 service is
    // registered on this bus.
    installXdgMime(QStringLiteral("none"), QStringLiteral("none"));
    ScopedPath path(bin);
    SystemFilePresenter presenter(opener, bus.connect(QStringLiteral("client")));
    presenter.openFile(image);
    ASSERT_TRUE(processEventsUntil([&] { return !opener->opened.isEmpty(); }));
    // With neither a handler nor a file manager, the opener gets the file's containing folder.
    EXPECT_EQ(opener->opened, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(image).absolutePath())});
}

#include "PresentersTest.moc"
