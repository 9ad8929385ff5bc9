/*
 * Tests UpdateFlow, which asks AppUpdateService for a JSON manifest from a local test server and
 * compares its version with the configured 1.2.0. From the result it sets its message,
 * availability state, alert, log line and download ability, and it can download the release
 * archive into a temporary Downloads folder and open it. The fixture builds the flow with a
 * scripted alert presenter, a recording file presenter and a lambda that reads `active` on each
 * call. A parameterised table crosses eleven manifest outcomes with user-initiated and automatic
 * checks. Other tests cover alert repetition, which failures keep a found release, download
 * success and failure, refusal of overlapping work and late download requests from the presenter.
 */
#include "UpdatesTestSupport.h"

#include "ServiceTestSupport.h"
#include "model/updates/UpdateFlow.h"
#include "services/AppUpdateService.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <future>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// The manifest request; server.requestCount() counts it together with archive downloads.
const std::string kManifest = "/updates/macos/latest.json";
const std::string kFile = "/updates/macos/Kestrova-1.3.0.tar.gz";

// The download_url is a bare file name; downloads in these tests arrive at kFile, and the saved
// file keeps that name.
ScriptedResponse manifest(const char* version)
{
    return {200, QStringLiteral(R"({"version":"%1","download_url":"Kestrova-1.3.0.tar.gz"})").arg(QLatin1String(version)).toStdString(),
        "application/json", {}};
}

class UpdateFlowTest : public ::testing::Test {
protected:
    TestHttpServer server;
    QNetworkAccessManager manager;
    // Kept across makeFlow calls, so the Downloads directory set in SetUp survives a rebuild.
    std::shared_ptr<AppUpdateService> service = std::make_shared<AppUpdateService>(&manager);
    std::shared_ptr<ScriptedUpdateAlertPresenter> alert = std::make_shared<ScriptedUpdateAlertPresenter>();
    std::shared_ptr<RecordingFilePresenter> files = std::make_shared<RecordingFilePresenter>();
    // Read through the lambda at alert time; false makes the flow hold the alert back.
    bool active = true;
    LogFolder log;
    QTemporaryDir downloads;
    std::unique_ptr<UpdateFlow> flow;

    void SetUp() override
    {
        makeFlow(server.url());
        service->setDownloadsDirectory(downloads.filePath(QStringLiteral("Downloads")));
        // A default archive answer, so every download succeeds unless a test overrides it.
        server.respond("GET", kFile, {200, "update archive", "application/gzip", {}});
    }

    // Rebuilds flow and logging with a new web base; used again with a closed port to force a
    // transport failure.
    void makeFlow(const QUrl& webBase)
    {
        const auto configuration = AppConfiguration::fromDictionary({
            {QStringLiteral("CFBundleShortVersionString"), QStringLiteral("1.2.0")},
            {QStringLiteral("KestrovaWebBaseURL"), webBase.toString()},
        });
        log.use(configuration);
        flow = std::make_unique<UpdateFlow>(configuration,
            UpdateFlow::Dependencies{service, alert, files, [this] { return active; }});
    }

    // runTask waits for the check coroutine, so assertions see the finished state.
    void check(bool userInitiated) { runTask(flow->performUpdateCheck(userInitiated)); }
    // File name taken from the manifest's download_url inside the service's Downloads directory.
    QString downloadedPath() const { return QDir(service->downloadsDirectory()).filePath(QStringLiteral("Kestrova-1.3.0.tar.gz")); }
};

struct CheckCase {
    const char* name;
    std::optional<ScriptedResponse> answer; // none: nobody listens
    QString userMessage;                     // what a user-initiated check says
    QString logLine;                         // the start of the one "updates" line
    // Version expected afterwards, or none when no release is known.
    std::optional<QString> available;
    // Whether exactly one alert for that version is expected.
    bool alerted;
};

class UpdateCheckTable : public UpdateFlowTest, public ::testing::WithParamInterface<std::tuple<CheckCase, bool>> { };

} // namespace

TEST_P(UpdateCheckTable, OutcomeGivesMessageLogLineAndFlags)
{
    const auto& [c, userInitiated] = GetParam();
    if (c.answer)
        server.respond("GET", kManifest, *c.answer);
    else
        makeFlow(closedPortURL());
    QSignalSpy checking(flow.get(), &UpdateFlow::isCheckingForUpdatesChanged);
    QSignalSpy message(flow.get(), &UpdateFlow::appUpdateMessageChanged);

    check(userInitiated);

    // Automatic checks leave the message empty and never emit its change signal, even on failure.
    EXPECT_EQ(flow->appUpdateMessage(), userInitiated ? c.userMessage : QString());
    if (!userInitiated) {
        EXPECT_EQ(message.count(), 0); // an automatic check never writes the message
    }
    const QStringList lines = log.linesIn(QStringLiteral("updates"));
    // Each check writes exactly one "updates" line, whatever its outcome.
    ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.first().startsWith(c.logLine)) << lines.first().toStdString();
    EXPECT_EQ(flow->availableAppUpdate().has_value(), c.available.has_value());
    EXPECT_EQ(flow->availableAppUpdateVersion(), c.available.value_or(QString()));
    EXPECT_EQ(flow->appUpdateAvailabilityText(),
        c.available ? QStringLiteral("New version available: ") + *c.available : QString());
    EXPECT_EQ(flow->canDownloadAvailableUpdate(), c.available.has_value());
    EXPECT_EQ(alert->shown, c.alerted ? QStringList{*c.available} : QStringList());
    EXPECT_FALSE(flow->isCheckingForUpdates());
    // One change when checking starts and one when it ends.
    EXPECT_EQ(checking.count(), 2);
    // Expected from the user message alone, so it holds for automatic checks too: "Same" gives
    // "...up to date." and false, "ServerError" gives true, and "Newer" gives an empty message and
    // false.
    EXPECT_EQ(flow->lastCheckFailed(), !c.userMessage.isEmpty() && !c.userMessage.endsWith(QStringLiteral("up to date.")));
}

// Versions compare per number: "1.10" beats "1.2.0" because 10 > 2, and "1.2" equals "1.2.0". 404
// and 204 count as unavailable, 500 as invalid, and bad JSON or a missing download_url as
// unexpected errors at ERROR level.
INSTANTIATE_TEST_SUITE_P(Manifests, UpdateCheckTable,
    ::testing::Combine(::testing::Values(
        CheckCase{"Newer", manifest("1.3.0"), QString(),
            QStringLiteral("[INFO] [updates] App update available. current=1.2.0 latest=1.3.0"), QStringLiteral("1.3.0"), true},
        CheckCase{"NewerByMinorTen", manifest("1.10"), QString(),
            QStringLiteral("[INFO] [updates] App update available. current=1.2.0 latest=1.10"), QStringLiteral("1.10"), true},
        CheckCase{"Same", manifest("1.2.0"), QStringLiteral("Kestrova is up to date."),
            QStringLiteral("[INFO] [updates] No newer app update found. current=1.2.0"), std::nullopt, false},
        CheckCase{"SameWithoutPatch", manifest("1.2"), QStringLiteral("Kestrova is up to date."),
            QStringLiteral("[INFO] [updates] No newer app update found. current=1.2.0"), std::nullopt, false},
        CheckCase{"Older", manifest("1.1.9"), QStringLiteral("Kestrova is up to date."),
            QStringLiteral("[INFO] [updates] No newer app update found. current=1.2.0"), std::nullopt, false},
        CheckCase{"NotPublished404", ScriptedResponse{404, "{}", "application/json", {}},
            QStringLiteral("Updates are unavailable right now."),
            QStringLiteral("[WARN] [updates] Update check failed: Updates are unavailable right now."), std::nullopt, false},
        CheckCase{"NotPublished204", ScriptedResponse{204, "", "application/json", {}},
            QStringLiteral("Updates are unavailable right now."),
            QStringLiteral("[WARN] [updates] Update check failed: Updates are unavailable right now."), std::nullopt, false},
        CheckCase{"ServerError", ScriptedResponse{500, "oops", "text/plain", {}},
            QStringLiteral("The update server returned an invalid response."),
            QStringLiteral("[WARN] [updates] Update check failed: The update server returned an invalid response."),
            std::nullopt, false},
        CheckCase{"NotJson", ScriptedResponse{200, "<html>", "text/html", {}}, QStringLiteral("Could not check for updates."),
            QStringLiteral("[ERROR] [updates] Update check failed with unexpected error: "), std::nullopt, false},
        CheckCase{"NoDownloadAddress", ScriptedResponse{200, R"({"version":"9.0"})", "application/json", {}},
            QStringLiteral("Could not check for updates."),
            QStringLiteral("[ERROR] [updates] Update check failed with unexpected error: "), std::nullopt, false},
        CheckCase{"TransportFailure", std::nullopt, QStringLiteral("Could not check for updates."),
            QStringLiteral("[ERROR] [updates] Update check failed with unexpected error: "), std::nullopt, false}),
        ::testing::Bool()),
    [](const auto& info) {
        // For example "Newer_User" or "TransportFailure_Automatic".
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_User" : "_Automatic");
    });

// Alert count goes 1 after the pending alert, stays 1 after a repeat and an automatic check,
// becomes 2 after a user check, then 3 when 1.3.0 is found again after a no-newer check.
TEST_F(UpdateFlowTest, AlertShownOncePerVersionAndAgainAfterANoNewerCheck)
{
    server.respond("GET", kManifest, manifest("1.3.0"));
    active = false;
    check(false);
    EXPECT_EQ(alert->shown, QStringList()); // in the background: waits
    EXPECT_EQ(flow->availableAppUpdateVersion(), QStringLiteral("1.3.0"));

    active = true;
    // Shows the alert held back while active was false.
    runTask(flow->presentPendingUpdateAlertIfNeeded()); // the panel opens
    EXPECT_EQ(alert->shown, QStringList{QStringLiteral("1.3.0")});
    runTask(flow->presentPendingUpdateAlertIfNeeded()); // and again
    check(false);
    EXPECT_EQ(alert->shown.size(), 1);

    check(true); // asked for: shown again
    EXPECT_EQ(alert->shown.size(), 2);

    // "Not Now" keeps the release; the button still downloads.
    EXPECT_TRUE(flow->canDownloadAvailableUpdate());

    server.respond("GET", kManifest, manifest("1.2.0"));
    check(false);
    // A no-newer result forgets which version was alerted, so the same version alerts again later.
    EXPECT_FALSE(flow->presentedUpdateAlertVersion());
    server.respond("GET", kManifest, manifest("1.3.0"));
    check(false);
    EXPECT_EQ(alert->shown.size(), 3);
}

// A 500 and malformed JSON keep the known 1.3.0 release; only 404 clears it.
TEST_F(UpdateFlowTest, UnavailableClearsAFoundReleaseInvalidKeepsIt)
{
    server.respond("GET", kManifest, manifest("1.3.0"));
    check(false);
    server.respond("GET", kManifest, {500, "", "text/plain", {}});
    check(true);
    EXPECT_EQ(flow->availableAppUpdateVersion(), QStringLiteral("1.3.0"));
    server.respond("GET", kManifest, {200, "{", "application/json", {}});
    check(true);
    EXPECT_EQ(flow->availableAppUpdateVersion(), QStringLiteral("1.3.0"));
    server.respond("GET", kManifest, {404, "", "text/plain", {}});
    check(true);
    EXPECT_FALSE(flow->availableAppUpdate());
    // Shown only for the first automatic check.
    EXPECT_EQ(alert->shown, QStringList{QStringLiteral("1.3.0")});
}

// Choosing download in the alert saves the archive, opens it, sets the follow-up message and keeps
// the release available.
TEST_F(UpdateFlowTest, DownloadFromTheAlertLandsInDownloadsAndIsOpened)
{
    server.respond("GET", kManifest, manifest("1.3.0"));
    alert->answer = AppUpdateAlertAction::download;
    check(true);

    EXPECT_EQ(files->opened, QStringList{downloadedPath()});
    QFile file(downloadedPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("update archive"));
    EXPECT_EQ(flow->appUpdateMessage(),
        QStringLiteral("Update downloaded. Open the downloaded file in your Downloads folder and replace Kestrova with the "
                       "new version."));
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[INFO] [updates] Downloaded app update to ") + downloadedPath()));
    EXPECT_EQ(flow->availableAppUpdateVersion(), QStringLiteral("1.3.0"));
    EXPECT_FALSE(flow->isDownloadingAppUpdate());
    EXPECT_FALSE(flow->isCheckingForUpdates());
}

TEST_F(UpdateFlowTest, DownloadFailures)
{
    server.respond("GET", kManifest, manifest("1.3.0"));
    check(false);

    server.respond("GET", kFile, {404, "gone", "text/plain", {}});
    // Starts the download without returning a task, so the test waits on the downloading flag.
    flow->downloadAvailableUpdate();
    ASSERT_TRUE(processEventsUntil([&] { return !flow->isDownloadingAppUpdate(); }));
    // An HTTP failure gives the protocol message and a WARN line.
    EXPECT_EQ(flow->appUpdateMessage(), QStringLiteral("The update server returned an invalid response."));
    EXPECT_TRUE(log.lines().contains(
        QStringLiteral("[WARN] [updates] Update download failed: The update server returned an invalid response.")));

    // A file where the Downloads folder should be: not a protocol outcome.
    QDir(downloads.filePath(QStringLiteral("Downloads"))).removeRecursively();
    QFile blocker(downloads.filePath(QStringLiteral("Downloads")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    server.respond("GET", kFile, {200, "update archive", "application/gzip", {}});
    // Awaits the coroutine directly instead of polling the flag.
    runTask(flow->downloadUpdate(*flow->availableAppUpdate()));
    EXPECT_EQ(flow->appUpdateMessage(), QStringLiteral("Could not download the update."));
    EXPECT_FALSE(log.linesIn(QStringLiteral("updates"))
                     .filter(QStringLiteral("[ERROR] [updates] Update download failed with unexpected error: "))
                     .isEmpty());
    EXPECT_TRUE(files->opened.isEmpty());
    EXPECT_EQ(flow->availableAppUpdateVersion(), QStringLiteral("1.3.0"));
}

// While a download or check is blocked on the server, further requests through either entry point
// return without sending anything.
TEST_F(UpdateFlowTest, SecondDownloadOrCheckWhileOneRunsIsRefused)
{
    server.respond("GET", kManifest, manifest("1.3.0"));
    check(false);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Captured by value as a shared_future, so the handler's copy can wait until the test releases
    // it.
    server.handle("GET", kFile, [released](const RecordedRequest&) {
        released.wait();
        return ScriptedResponse{200, "update archive", "application/gzip", {}};
    });
    QSignalSpy canDownload(flow.get(), &UpdateFlow::canDownloadAvailableUpdateChanged);
    flow->downloadAvailableUpdate();
    EXPECT_TRUE(flow->isDownloadingAppUpdate());
    EXPECT_FALSE(flow->canDownloadAvailableUpdate());
    // Waits until the server holds the archive request, so the next attempts surely overlap it.
    ASSERT_TRUE(processEventsUntil([&] { return server.requestCount() == 2; }));
    runTask(flow->downloadUpdate(*flow->availableAppUpdate())); // returns at once
    flow->downloadAvailableUpdate();
    release.set_value();
    ASSERT_TRUE(processEventsUntil([&] { return !flow->isDownloadingAppUpdate(); }));
    // Two requests total: one manifest and one download.
    EXPECT_EQ(server.requestCount(), 2u); // one manifest, one download
    EXPECT_EQ(files->opened, QStringList{downloadedPath()});
    // One change to false when the download starts and one back to true when it ends.
    EXPECT_EQ(canDownload.count(), 2);

    // The same for checks.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    server.handle("GET", kManifest, [answered](const RecordedRequest&) {
        answered.wait();
        return manifest("1.3.0");
    });
    flow->checkForUpdates();
    // The third request is this check's manifest; the overlapping check below must not add a
    // fourth.
    ASSERT_TRUE(processEventsUntil([&] { return server.requestCount() == 3; }));
    runTask(flow->performUpdateCheck(true));
    answer.set_value();
    ASSERT_TRUE(processEventsUntil([&] { return !flow->isCheckingForUpdates(); }));
    EXPECT_EQ(server.requestCount(), 3u);
}

// The presenter keeps a callback; a version other than the known release is ignored, while the
// matching one starts a download.
TEST_F(UpdateFlowTest, LateDownloadRequestFromThePresenterDownloadsTheKnownRelease)
{
    server.respond("GET", kManifest, manifest("1.3.0"));
    check(false);
    ASSERT_TRUE(alert->onDownloadRequested);
    alert->onDownloadRequested(AppReleaseVersion(QStringLiteral("1.0.0"))); // not the known release: ignored
    EXPECT_FALSE(flow->isDownloadingAppUpdate());
    alert->onDownloadRequested(AppReleaseVersion(QStringLiteral("1.3.0")));
    ASSERT_TRUE(processEventsUntil([&] { return !flow->isDownloadingAppUpdate(); }));
    EXPECT_EQ(files->opened, QStringList{downloadedPath()});
}
