// The remote-control object on a real session bus, answering calls made over
// the bus by this same process, with a model whose outside effects are fakes.
#include "app/RemoteControl.h"
#include "model/AppNotifications.h"
#include "common/Needs.h"
#include "model/ModelFixture.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrlQuery>

using namespace kestrova;
using namespace kestrova::test;

namespace {

// The bus names come from a bundle identifier with this process id appended, so test processes
// sharing one session bus use separate names. SetUp signs in and builds the model before the
// server registers on them.
class RemoteControl : public ModelFixture {
protected:
    RemoteControlNames names = RemoteControlNames::forBundleIdentifier(
        QStringLiteral("com.corvanlab.kestrovaremotetest") + QString::number(QCoreApplication::applicationPid()));
    std::unique_ptr<RemoteControlServer> server;

    void SetUp() override
    {
        // The base SetUp runs first, so a skip for a missing bus still leaves the fixture in a
        // state its TearDown can handle.
        ModelFixture::SetUp();
        if (!QDBusConnection::sessionBus().isConnected())
            KESTROVA_SKIP_MISSING() << "needs a session bus (scripts/with-test-services.sh)";
        signIn();
        makeModel();
        // The server is given a raw pointer to the model, so it must not outlive it. TearDown
        // therefore destroys the server before the base teardown.
        server = std::make_unique<RemoteControlServer>(model.get(), names);
        QString error;
        ASSERT_TRUE(server->registerOn(QDBusConnection::sessionBus(), &error)) << error.toStdString();
    }
    void TearDown() override
    {
        server.reset();
        ModelFixture::TearDown();
    }

    // The call is asynchronous and events are pumped until it finishes, for up to 10 s. The server
    // answers on this same process's event loop, which must keep running for the reply to arrive.
    QDBusMessage call(const QString& member, const QVariantList& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(names.service, names.path, names.interface, member);
        message.setArguments(arguments);
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(message);
        EXPECT_TRUE(processEventsUntil([&pending] { return pending.isFinished(); }, 10000));
        return pending.reply();
    }
    // A verb answers with a success flag and a message. value() gives false and an empty string if
    // an argument is missing, and the type check reports an error reply.
    std::pair<bool, QString> outcome(const QDBusMessage& reply)
    {
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return {reply.arguments().value(0).toBool(), reply.arguments().value(1).toString()};
    }
};

} // namespace

TEST_F(RemoteControl, RecordingVerbsAnswerOnceTheirFlowHasFinished)
{
    // Stopping without a recording fails with a reason. A second start succeeds but does not reach
    // the coordinator again, so starts stays at 1.
    EXPECT_EQ(outcome(call("StopRecording")), std::pair(false, QStringLiteral("Kestrova is not recording.")));
    EXPECT_EQ(outcome(call("StartRecording")), std::pair(true, QStringLiteral("Recording\u2026")));
    EXPECT_TRUE(model->isRecording());
    // Starting again is not an error: it is recording.
    EXPECT_EQ(outcome(call("StartRecording")).first, true);
    EXPECT_EQ(coordinator->starts.size(), 1);

    const QString status = call("Status").arguments().value(0).toString();
    EXPECT_TRUE(status.startsWith(QStringLiteral("State: recording\nStatus: Recording\u2026\n"))) << status.toStdString();

    // Toggling while recording stops it, and exactly one upload is left pending.
    EXPECT_EQ(outcome(call("ToggleRecording")), std::pair(true, QStringLiteral("Audio saved. Preparing upload\u2026")));
    EXPECT_FALSE(model->isRecording());
    EXPECT_EQ(model->pendingUploads().size(), 1);
    EXPECT_TRUE(call("Status").arguments().value(0).toString().contains(QStringLiteral("Pending uploads: 1 (")));
}

TEST_F(RemoteControl, FailuresAreReportedAsFailures)
{
    // The error's message, not its domain or code, follows the verb's failure prefix.
    coordinator->startError = AppError("PulseAudio", 3, "No such entity");
    EXPECT_EQ(outcome(call("StartRecording")), std::pair(false, QStringLiteral("Cannot start recording: No such entity")));

    coordinator->startError.reset();
    ASSERT_TRUE(outcome(call("StartRecording")).first);
    coordinator->stopError = AppError("RecordingCoordinator", -204, "Cannot write metadata");
    EXPECT_EQ(outcome(call("StopRecording")),
        std::pair(false, QStringLiteral("Recording stopped with error: Cannot write metadata")));
}

TEST_F(RemoteControl, AddressesAreTakenOrRefusedWithTheReason)
{
    // Foreign, malformed and look-alike addresses all reach the sign-in's own
    // handling of an invalid callback: its status line and its warning.
    const std::pair<const char*, const char*> invalid[] = {
        {"https://example.com/auth/callback?code=1", "https://example.com/auth/callback?<redacted:code>"},
        {"kestrova://a b", "kestrova://<missing-host>/"},
        {"kestrova://AUTH/callback?code=1&state=2", "kestrova://AUTH/callback?<redacted:code,state>"},
        {"kestrova://auth/elsewhere?code=1&state=2", "kestrova://auth/elsewhere?<redacted:code,state>"},
    };
    for (const auto& [address, redacted] : invalid) {
        SCOPED_TRACE(address);
        EXPECT_EQ(outcome(call("OpenURL", {QString::fromUtf8(address)})),
            std::pair(false, QStringLiteral("Address refused: Auth callback is invalid")));
        EXPECT_EQ(model->statusLine(), QStringLiteral("Auth callback is invalid"));
        EXPECT_GE(indexOfLog(QStringLiteral("[WARN] [auth] Received invalid auth callback: ") + QString::fromUtf8(redacted)), 0);
    }
    // A well-formed callback is refused as expired when no sign-in is under way.
    EXPECT_EQ(outcome(call("OpenURL", {QStringLiteral("kestrova://auth/callback?code=1&state=2")})),
        std::pair(false, QStringLiteral("Address refused: Sign-in expired. Continue in browser again.")));

    // Sign-in opens the page and answers with its address; the matching callback is taken.
    const auto signIn = outcome(call("SignIn"));
    EXPECT_TRUE(signIn.first);
    ASSERT_EQ(opener->opened.size(), 1);
    EXPECT_EQ(signIn.second, QStringLiteral("Opened the sign-in page in the browser: ")
            + opener->opened.first().toString(QUrl::FullyEncoded));
    EXPECT_TRUE(call("Status").arguments().value(0).toString().contains(QStringLiteral("Account: signing in")));
    // The callback is accepted only once its state equals the app_pkce_state value of the page the
    // sign-in opened.
    const QString state = QUrlQuery(opener->opened.first()).queryItemValue(QStringLiteral("app_pkce_state"));
    EXPECT_EQ(outcome(call("OpenURL", {QStringLiteral("kestrova://auth/callback?code=1&state=") + state})),
        std::pair(true, QStringLiteral("Address taken: Signing in\u2026")));

    EXPECT_EQ(outcome(call("SignOut")), std::pair(true, QStringLiteral("Signed out")));
    EXPECT_TRUE(call("Status").arguments().value(0).toString().contains(QStringLiteral("Account: signed out")));

    // Quit is not a verb of the interface, so the bus answers with an error reply.
    const QDBusMessage unknown = call("Quit");
    EXPECT_EQ(unknown.type(), QDBusMessage::ErrorMessage);
}

TEST_F(RemoteControl, ASecondServerCannotTakeTheName)
{
    // A second server with the same names is refused with a reason, and the first is still found
    // running.
    RemoteControlServer second(model.get(), names);
    QString error;
    EXPECT_FALSE(second.registerOn(QDBusConnection::sessionBus(), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(isRemoteInstanceRunning(QDBusConnection::sessionBus(), names));
}

namespace {

class ScriptedSupportOpener : public SupportEmailOpening {
public:
    int calls = 0;
    QCoro::Task<bool> open(QString, QString, QString, QList<QUrl>) override
    {
        ++calls;
        co_return true;
    }
};

// Answers every request with one fixed manifest.
class StaticUpdateService : public AppUpdateServing {
public:
    std::optional<AppUpdateRelease> release;
    QCoro::Task<AppUpdateRelease> fetchLatestRelease(QUrl, TaskHandle) override
    {
        // With no release set, every check fails as updates unavailable.
        if (!release)
            throw AppUpdateServiceError(AppUpdateServiceError::Kind::UpdatesUnavailable);
        co_return *release;
    }
    QCoro::Task<QUrl> downloadUpdate(AppUpdateRelease, TaskHandle) override { co_return QUrl(); }
};

} // namespace

TEST_F(RemoteControl, UpdateCheckAndSupportVerbsAnswerWithTheirOutcome)
{
    server.reset();
    model.reset();
    auto updates = std::make_shared<StaticUpdateService>();
    auto support = std::make_shared<ScriptedSupportOpener>();
    AppModelDependencies deps = dependencies();
    deps.appUpdateService = updates;
    deps.supportEmailOpener = support;
    deps.defaultMailApplicationProvider = [] { return SupportMailApplicationContext(); };
    model = std::make_unique<AppModel>(configuration, std::move(deps));
    server = std::make_unique<RemoteControlServer>(model.get(), names);
    QString error;
    ASSERT_TRUE(server->registerOn(QDBusConnection::sessionBus(), &error)) << error.toStdString();
    // Waits for any update check the new model starts on its own, so the verb calls below are not
    // made during it.
    processEventsUntil([&] { return !model->updates()->isCheckingForUpdates(); });

    EXPECT_EQ(outcome(call("CheckForUpdates")), std::pair(false, QStringLiteral("Updates are unavailable right now.")));
    // 9.9.9 is reported as new. Setting the release to the configured app version then makes the
    // check report up to date.
    updates->release = AppUpdateRelease{AppReleaseVersion(QStringLiteral("9.9.9")), QUrl(QStringLiteral("http://127.0.0.1/k.tar.gz"))};
    EXPECT_EQ(outcome(call("CheckForUpdates")), std::pair(true, QStringLiteral("New version available: 9.9.9")));
    updates->release->version = AppReleaseVersion(configuration.appVersion);
    EXPECT_EQ(outcome(call("CheckForUpdates")), std::pair(true, QStringLiteral("Kestrova is up to date.")));

    EXPECT_EQ(outcome(call("ContactSupport")), std::pair(true, QStringLiteral("Support email draft opened")));
    EXPECT_EQ(support->calls, 1);
}
