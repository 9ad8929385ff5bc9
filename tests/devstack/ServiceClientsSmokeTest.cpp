// The app's own service clients against the development stack: the calls the
// upload pipeline, the session logic and the update check make, end to end.
#include "DevstackFixture.h"

#include "common/TestSupport.h"
#include "foundation/AppConfiguration.h"
#include "services/AppUpdateService.h"
#include "services/AuthCallback.h"
#include "services/AuthRefreshFailure.h"
#include "services/BackendClient.h"
#include "services/BackendError.h"
#include "services/BrowserLoginFlow.h"
#include "services/PKCE.h"
#include "services/SupabaseAuthClient.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

namespace kestrova::devstack::test {
namespace {

// Runs the task to completion and returns the exception of type E it throws. It returns nullopt if
// the task succeeds. Exceptions of any other type propagate to the test.
template <typename E, typename T>
std::optional<E> failureOf(QCoro::Task<T>&& task)
{
    try {
        (void)kestrova::test::runTask(std::move(task));
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

class ServiceClientsSmokeTest : public DevstackTest {
protected:
    // Sets the version the stack advertises for updates; ManifestAndDownload expects exactly
    // "2.0.0".
    void adjust(DevstackOptions& o) override { o.updateVersion = "2.0.0"; }

    void SetUp() override
    {
        // The base SetUp must run first, because the configuration below reads the running
        // server's ports.
        DevstackTest::SetUp();
        const QString api = QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
        // Points the app's configuration at this test's stack: the auth service and the functions
        // path on the API port, and the sign-in pages on the web port.
        m_configuration = AppConfiguration::fromDictionary({
            {"KestrovaSupabaseURL", api},
            {"KestrovaBackendBaseURL", api + "/functions/v1"},
            {"KestrovaWebBaseURL", QStringLiteral("http://127.0.0.1:%1").arg(m_server->webPort())},
            {"KestrovaSupabaseAnonKey", QString::fromLatin1(kAnonKey)},
        });
    }

    // The browser leg: open the page the app would open, submit an address,
    // and hand the redirect to the app's callback parser.
    AuthCallbackPayload signInInBrowser(const PendingAuthSessionExchange& exchange)
    {
        // Sends the path and query of the app-built login address to the web port, exactly as a
        // browser would request them.
        const QUrl login = BrowserLoginFlow::loginURL(m_configuration.webBaseURL, m_configuration.authCallbackURL, exchange);
        const Reply page = web("GET", (login.path() + "?" + login.query(QUrl::FullyEncoded)).toStdString());
        EXPECT_EQ(page.status, 200) << page.body;
        // The form carries the login address's own query items plus the email, so the state and
        // challenge flow through the submit unchanged.
        QUrlQuery form(login);
        form.addQueryItem("email", "smoke@example.test");
        const Reply submitted = web("POST", "/login", form.query(QUrl::FullyEncoded).toStdString());
        EXPECT_EQ(submitted.status, 303) << submitted.body;
        // The Location of the 303 reply is the redirect to the app's callback. It is parsed the
        // way the app parses it.
        const auto payload = AuthCallbackParser::parse(QString::fromStdString(submitted.header("Location")),
                                                 m_configuration.authCallbackURL);
        EXPECT_TRUE(payload.has_value()) << submitted.header("Location");
        // On failure this returns an empty payload, so the calling test goes on and reports its
        // own expectation failures.
        return payload.value_or(AuthCallbackPayload{});
    }

    // Polls the record every 100 ms for up to 600 tries, about a minute plus request time. It
    // stops at either final status, "completed" or "failed".
    TranscriptionRecord awaitFinished(BackendClient& client, const QString& token, QUuid id)
    {
        for (int i = 0; i < 600; ++i) {
            auto record = kestrova::test::runTask(client.fetchTranscription(token, id));
            if (record.status == "completed" || record.status == "failed")
                return record;
            QThread::msleep(100);
        }
        ADD_FAILURE() << "transcription did not finish";
        return {};
    }

    // A placeholder; SetUp replaces it with the configuration for the running stack.
    AppConfiguration m_configuration = AppConfiguration::fromDictionary({});
    QNetworkAccessManager m_network;
};

TEST_F(ServiceClientsSmokeTest, SignInRefreshAndUser)
{
    const PendingAuthSessionExchange exchange{PKCE::randomBase64URL(32), PKCE::randomBase64URL(32),
                                              QDateTime::currentDateTimeUtc()};
    const AuthCallbackPayload callback = signInInBrowser(exchange);
    // The state generated for the exchange must come back unchanged through the browser redirect.
    EXPECT_EQ(callback.state, exchange.state);
    EXPECT_EQ(callback.email, QStringLiteral("smoke@example.test"));

    SupabaseAuthClient auth(m_configuration, &m_network);
    const auto before = QDateTime::currentDateTimeUtc();
    const SessionTokens tokens = kestrova::test::runTask(auth.exchangeCodeForSession(callback.code, exchange.codeVerifier));
    EXPECT_EQ(tokens.userEmail, QStringLiteral("smoke@example.test"));
    // The expiry must be about an hour after the request, within 5 s to allow for the round trip.
    EXPECT_NEAR(before.secsTo(tokens.expiresAt), 3600, 5);

    const SupabaseUser user = kestrova::test::runTask(auth.fetchUser(tokens.accessToken));
    EXPECT_EQ(user.email, QStringLiteral("smoke@example.test"));

    const SessionTokens renewed = kestrova::test::runTask(auth.refreshSession(tokens));
    // Refreshing rotates the refresh token, but the new access token still belongs to the same
    // user.
    EXPECT_NE(renewed.refreshToken, tokens.refreshToken);
    EXPECT_EQ(kestrova::test::runTask(auth.fetchUser(renewed.accessToken)).id, user.id);

    // An unknown access token must surface as Unauthorized rather than as a generic failure.
    const auto expired = failureOf<BackendError>(auth.fetchUser("not-a-token"));
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->kind(), BackendError::Kind::Unauthorized);
}

// The service answers a reused code or refresh token with 400 and an error body;
// the clients must see that answer (terminal for a refresh), not a transport error.
TEST_F(ServiceClientsSmokeTest, RefusedCodeAndReusedRefreshTokenAreServiceAnswers)
{
    const Session session = signIn("smoke@example.test");
    SupabaseAuthClient auth(m_configuration, &m_network);
    SessionTokens tokens{QString::fromStdString(session.accessToken), QString::fromStdString(session.refreshToken),
                         QDateTime::currentDateTimeUtc().addSecs(3600), QStringLiteral("smoke@example.test")};
    // This first refresh consumes the refresh token, so the next call below reuses a spent one.
    kestrova::test::runTask(auth.refreshSession(tokens));

    const auto reused = failureOf<AuthRefreshFailure>(auth.refreshSession(tokens));
    ASSERT_TRUE(reused);
    EXPECT_TRUE(reused->isTerminal());
    EXPECT_EQ(reused->statusCode(), 400);

    // A well-formed but never-issued code. It must come back as a Server error carrying the
    // service's 400, not as Unauthorized or a transport error.
    const auto refused = failureOf<BackendError>(auth.exchangeCodeForSession("00000000-0000-4000-8000-000000000000", kVerifier));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), BackendError::Kind::Server);
    EXPECT_EQ(refused->statusCode(), 400);
}

TEST_F(ServiceClientsSmokeTest, UploadTranscriptSummaryAcknowledgementsAndProfile)
{
    const Session session = signIn("smoke@example.test");
    const QString token = QString::fromStdString(session.accessToken);
    BackendClient backend(m_configuration, &m_network);

    const auto file = QUrl::fromLocalFile(QString::fromStdString(TestRecordings::get().speechRight.string()));
    // The right-channel recording has speech on the system-audio channel only, so its utterances
    // are attributed to "remote".
    const TranscriptionRecord created =
        kestrova::test::runTask(backend.createTranscription(token, file, 4.4, "meeting", SummaryMode::Default, true));
    EXPECT_NE(created.status, "completed");
    EXPECT_EQ(created.audioDurationSeconds, 5.0); // the duration header, rounded up

    const TranscriptionRecord record = awaitFinished(backend, token, created.id);
    ASSERT_EQ(record.status, "completed") << record.errorMessage.value_or("").toStdString();
    ASSERT_FALSE(record.utterances.isEmpty());
    EXPECT_EQ(record.utterances.first().speakerKey, "remote");

    // The summary request carries a title and maps "remote" to "Customer". Both must appear in the
    // returned text.
    const SummaryGenerationResponse summary = kestrova::test::runTask(backend.generateSummary(
        token, record.id, record.transcriptText.value_or(""), record.utterances, QStringLiteral("Weekly sync"),
        std::nullopt, {{"remote", "Customer"}}));
    EXPECT_TRUE(summary.summaryText.contains("Weekly sync")) << summary.summaryText.toStdString();
    EXPECT_TRUE(summary.summaryText.contains("Customer"));
    EXPECT_FALSE(summary.errorCode);

    kestrova::test::runTask(backend.acknowledgeTranscriptPersistence(token, record.id));
    kestrova::test::runTask(backend.acknowledgeSummaryDelivery(token, record.id));
    // A second acknowledgement of the same summary delivery must be refused, and the refusal must
    // carry the service's message.
    const auto again = failureOf<BackendError>(backend.acknowledgeSummaryDelivery(token, record.id));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->message().contains("already acknowledged for this transcription", Qt::CaseInsensitive));

    // The admin route deletes the record on the server, and later fetches must report it as gone.
    ASSERT_EQ(api("POST", "/admin/transcriptions/" + record.id.toString(QUuid::WithoutBraces).toStdString() + "/forget").status, 200);
    const auto gone = failureOf<BackendError>(backend.fetchTranscription(token, record.id));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->message(), "backend transcription no longer exists");

    const AppUserProfile profile = kestrova::test::runTask(backend.fetchAppUser(token));
    EXPECT_TRUE(profile.createdAt.isValid());
    EXPECT_FALSE(profile.hasCustomDefaultSummaryPrompt());
    const AppUserProfile custom =
        kestrova::test::runTask(backend.updateDefaultSummaryPrompt(token, QStringLiteral("  Keep it short. ")));
    EXPECT_EQ(custom.customDefaultSummaryPrompt, QStringLiteral("Keep it short."));
    EXPECT_EQ(custom.effectiveDefaultSummaryPrompt(), "Keep it short.");
    const AppUserProfile reset = kestrova::test::runTask(backend.updateDefaultSummaryPrompt(token, std::nullopt));
    EXPECT_FALSE(reset.customDefaultSummaryPrompt);
    EXPECT_EQ(reset.effectiveDefaultSummaryPrompt(), profile.builtInDefaultSummaryPrompt);

    // Tells the stack to answer this token's next request with 401 once. The profile fetch must
    // map that reply to Unauthorized.
    ASSERT_EQ(api("POST", "/admin/unauthorized-once", Json{{"token", session.accessToken}}.dump()).status, 200);
    const auto refused = failureOf<BackendError>(backend.fetchAppUser(token));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), BackendError::Kind::Unauthorized);
}

TEST_F(ServiceClientsSmokeTest, ManifestAndDownload)
{
    QTemporaryDir downloads;
    AppUpdateService updates(&m_network);
    // Downloads go to a temporary folder that is removed when the test ends.
    updates.setDownloadsDirectory(downloads.path());
    const AppUpdateRelease release = kestrova::test::runTask(updates.fetchLatestRelease(m_configuration.updatesManifestURL));
    // The manifest is read from the configuration's updates address, which here is served by the
    // stack.
    EXPECT_EQ(release.version.version, "2.0.0");
    EXPECT_EQ(release.downloadURL.path(), "/updates/macos/Kestrova-2.0.0.tar.gz");
    const QUrl saved = kestrova::test::runTask(updates.downloadUpdate(release));
    QFile file(saved.toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Checks both the downloaded content and the saved file name against the advertised version.
    EXPECT_TRUE(file.readAll().startsWith("Kestrova development update 2.0.0"));
    EXPECT_EQ(QFileInfo(file).fileName(), "Kestrova-2.0.0.tar.gz");
}

} // namespace
} // namespace kestrova::devstack::test
