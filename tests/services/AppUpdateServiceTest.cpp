/*
 * Exercises the update service against a local scripted HTTP server: reading a JSON manifest into
 * a release (version plus download address), ordering release versions, and saving a release's
 * file into a downloads folder. Each fixture test gets a fresh server, network manager and
 * service, and SetUp points the service at a "Downloads" child of a temporary directory, so saved
 * files go away with the fixture. Service calls return tasks that test::runTask drives to a value
 * or test::expectThrows drives to an expected exception type. Several tests list the folder
 * afterwards to show that no partial or temporary file is left.
 */
#include "ServiceTestSupport.h"

#include "services/AppUpdateService.h"
#include "services/DecodingError.h"
#include "services/URLError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>
#include <thread>
#include <gtest/gtest.h>

using namespace kestrova;

namespace {

// Route for the scripted manifest; tests register an answer on it per case, and manifestURL()
// turns it into a full address on this server.
const std::string manifestPath = "/updates/macos/latest.json";

class AppUpdateServiceTest : public ::testing::Test {
protected:
    test::TestHttpServer server;
    QNetworkAccessManager manager;
    // Declared after manager because members are built in declaration order, so the pointer it
    // receives already refers to a constructed manager.
    AppUpdateService service{&manager};
    // The service folder is a "Downloads" child of this directory that the fixture never creates,
    // so downloads have to make it themselves.
    QTemporaryDir downloads;

    void SetUp() override { service.setDownloadsDirectory(downloads.filePath(QStringLiteral("Downloads"))); }
    QUrl manifestURL() const { return server.url(QString::fromStdString(manifestPath)); }
    // Reads a saved file through its local path; a file that cannot be opened gives an empty
    // array, so a missing download shows up as a content mismatch.
    QByteArray contentsOf(const QUrl& file) const
    {
        QFile f(file.toLocalFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Lists plain and hidden files but not . and .., so a leftover dot-named temporary file would
    // be counted. Names come back in the directory's default name order, and the expected lists
    // below follow that order.
    QStringList downloadedEntries() const
    {
        return QDir(service.downloadsDirectory()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

// --- Manifest -----------------------------------------------------------------

TEST_F(AppUpdateServiceTest, ManifestGivesVersionAndAbsoluteAddress)
{
    // The body also carries a notes field that is not checked; the absolute download_url is
    // expected back unchanged.
    server.respond("GET", manifestPath,
                   {200, R"({"version":"1.4.0","download_url":"https://downloads.example/Kestrova-1.4.0.tar.gz","notes":"x"})",
                    "application/json", {}});
    const AppUpdateRelease release = test::runTask(service.fetchLatestRelease(manifestURL()));
    EXPECT_EQ(release.version, AppReleaseVersion(QStringLiteral("1.4.0")));
    EXPECT_EQ(release.downloadURL, QUrl(QStringLiteral("https://downloads.example/Kestrova-1.4.0.tar.gz")));
}

TEST_F(AppUpdateServiceTest, RelativeDownloadAddressResolvesNextToTheManifest)
{
    // Relative download_url values resolve against /updates/macos/latest.json as relative links
    // do: a bare name lands beside the manifest, ../ climbs to /updates/, and a leading slash
    // keeps the server but replaces the whole path.
    const std::pair<const char*, const char*> cases[] = {
        {"Kestrova-2.0.tar.gz", "/updates/macos/Kestrova-2.0.tar.gz"},
        {"../files/Kestrova-2.0.tar.gz", "/updates/files/Kestrova-2.0.tar.gz"},
        {"/dl/Kestrova-2.0.tar.gz", "/dl/Kestrova-2.0.tar.gz"},
    };
    for (const auto& [reference, path] : cases) {
        // Each pass registers the route again and expects its own answer, so the test relies on
        // the newest registration replacing the earlier one.
        server.respond("GET", manifestPath,
                       {200, std::string(R"({"version":"2.0","download_url":")") + reference + "\"}", "application/json", {}});
        const AppUpdateRelease release = test::runTask(service.fetchLatestRelease(manifestURL()));
        EXPECT_EQ(release.downloadURL, server.url(QString::fromUtf8(path))) << reference;
    }
}

// One manifest answer and the error it must produce; name also becomes the test-name suffix
// through the generator lambda of the instantiation.
struct ManifestFailureCase {
    const char* name;
    int status;
    const char* body;
    std::optional<AppUpdateServiceError::Kind> kind; // nothing: a decoding error
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ManifestFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class ManifestFailure : public AppUpdateServiceTest, public ::testing::WithParamInterface<ManifestFailureCase> {};

TEST_P(ManifestFailure, MapsToItsError)
{
    const ManifestFailureCase& c = GetParam();
    // Every case is served as JSON. When a kind is given, an AppUpdateServiceError of that kind is
    // expected; otherwise any DecodingError passes.
    server.respond("GET", manifestPath, {c.status, c.body, "application/json", {}});
    if (c.kind) {
        const auto error = test::expectThrows<AppUpdateServiceError>(service.fetchLatestRelease(manifestURL()));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), *c.kind);
    } else {
        test::expectThrows<DecodingError>(service.fetchLatestRelease(manifestURL()));
    }
}

// 404 and 204 mean there is nothing to offer (UpdatesUnavailable), while 500 and 201 are
// InvalidResponse even with a well-formed body, so only a 200 answer is read. A missing
// download_url or a numeric version fails JSON decoding, but an address that is present and empty,
// or that does not parse because of the space in the host, is InvalidResponse.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestFailure,
    ::testing::Values(
        ManifestFailureCase{"NotFound", 404, "", AppUpdateServiceError::Kind::UpdatesUnavailable},
        ManifestFailureCase{"NoContent", 204, "", AppUpdateServiceError::Kind::UpdatesUnavailable},
        ManifestFailureCase{"ServerError", 500, R"({"version":"9.9","download_url":"x.tar.gz"})", AppUpdateServiceError::Kind::InvalidResponse},
        ManifestFailureCase{"OtherSuccess", 201, R"({"version":"9.9","download_url":"x.tar.gz"})", AppUpdateServiceError::Kind::InvalidResponse},
        ManifestFailureCase{"MissingDownloadURL", 200, R"({"version":"9.9"})", std::nullopt},
        ManifestFailureCase{"NumericVersion", 200, R"({"version":9.9,"download_url":"x.tar.gz"})", std::nullopt},
        ManifestFailureCase{"UnparsableURL", 200, R"({"version":"9.9","download_url":"http://exa mple.com/x.tar.gz"})",
                            AppUpdateServiceError::Kind::InvalidResponse},
        ManifestFailureCase{"EmptyURL", 200, R"({"version":"9.9","download_url":""})", AppUpdateServiceError::Kind::InvalidResponse}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppUpdateErrors, DescriptionTexts)
{
    EXPECT_EQ(AppUpdateServiceError(AppUpdateServiceError::Kind::UpdatesUnavailable).description(),
              QStringLiteral("Updates are unavailable right now."));
    EXPECT_EQ(AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidResponse).description(),
              QStringLiteral("The update server returned an invalid response."));
    EXPECT_EQ(AppUpdateServiceError(AppUpdateServiceError::Kind::InvalidDownloadedFile).description(),
              QStringLiteral("The downloaded update could not be prepared."));
}

// --- Version ordering -------------------------------------------------------------

TEST(AppReleaseVersionOrdering, ComparesNumericComponents)
{
    struct Case {
        const char* a;
        const char* b;
        int order; // sign of compare(a, b)
    };
    // Components compare as numbers (1.10 > 1.9), and missing trailing ones count as zero (1.2
    // equals 1.2.0). A component that is not a plain integer counts as zero: v2 and 1-beta equal
    // 0, 1.2-beta ranks as 1.0 below 1.2, and a 20-digit value equals 0. Empty components are
    // dropped rather than read as zero, because 1..2 equals 1.2 and not 1.0.2.
    const Case cases[] = {
        {"2.0", "1.99.99", 1},   {"1.0.0", "1.0", 0},   {"1.0.1", "1.0", 1},  {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},     {"v2.0", "0.0", 0},    {"1-beta", "0", 0},   {"1.2-beta", "1.2", -1},
        {"1..2", "1.2", 0},      {"", "0.0.0", 0},      {"0.0.1", "", 1},     {"10.0", "9.9.9", 1},
        {"99999999999999999999", "0", 0}, // too large to be a plain integer
    };
    for (const Case& c : cases) {
        const AppReleaseVersion a{QString::fromUtf8(c.a)};
        const AppReleaseVersion b{QString::fromUtf8(c.b)};
        // Each case is checked in both directions and through isNewerThan, so compare must be
        // antisymmetric and isNewerThan must be true exactly when compare is positive.
        EXPECT_EQ(AppReleaseVersion::compare(a, b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(AppReleaseVersion::compare(b, a), -c.order) << c.b << " vs " << c.a;
        EXPECT_EQ(a.isNewerThan(b), c.order > 0) << c.a << " vs " << c.b;
    }
    // Equal in order is not equal as text.
    EXPECT_FALSE(AppReleaseVersion(QStringLiteral("1.2")) == AppReleaseVersion(QStringLiteral("1.2.0")));
    EXPECT_TRUE(AppReleaseVersion(QStringLiteral("1.2")) == AppReleaseVersion(QStringLiteral("1.2")));
}

// --- Download -----------------------------------------------------------------

TEST_F(AppUpdateServiceTest, ADownloadNeverReplacesAFileThatIsThere)
{
    // The user's own file under the name a server suggests.
    QDir().mkpath(service.downloadsDirectory());
    // The folder is created here because the user's file has to exist before the download; the
    // service then finds the name suggested by Content-Disposition already taken.
    const QString thesis = QDir(service.downloadsDirectory()).filePath(QStringLiteral("thesis.pdf"));
    {
        QFile file(thesis);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("four years of work");
    }
    // The server suggests thesis.pdf. The expected result is thesis (1).pdf, and the original's
    // bytes must be unchanged.
    server.respond("GET", "/dl/latest", {200, "image", "application/octet-stream",
                                         {{"Content-Disposition", R"(attachment; filename="thesis.pdf")"}}});
    const QUrl saved = test::runTask(service.downloadUpdate(
        AppUpdateRelease{AppReleaseVersion(QStringLiteral("3.1")), server.url(QStringLiteral("/dl/latest"))}));
    EXPECT_EQ(saved.toLocalFile(), QDir(service.downloadsDirectory()).filePath(QStringLiteral("thesis (1).pdf")));
    EXPECT_EQ(contentsOf(QUrl::fromLocalFile(thesis)), QByteArray("four years of work"));

    // The same release twice: a numbered copy before the whole extension.
    const AppUpdateRelease release{AppReleaseVersion(QStringLiteral("1.2.0")),
                                   server.url(QStringLiteral("/dl/Kestrova-1.2.0.tar.gz"))};
    server.respond("GET", "/dl/Kestrova-1.2.0.tar.gz", {200, "first image", "application/octet-stream", {}});
    const QUrl first = test::runTask(service.downloadUpdate(release));
    // The second answer is different and longer, so the content checks show that neither download
    // overwrote or truncated the other.
    server.respond("GET", "/dl/Kestrova-1.2.0.tar.gz", {200, "second image, longer", "application/octet-stream", {}});
    const QUrl second = test::runTask(service.downloadUpdate(release));
    EXPECT_EQ(first.toLocalFile(), QDir(service.downloadsDirectory()).filePath(QStringLiteral("Kestrova-1.2.0.tar.gz")));
    EXPECT_EQ(second.toLocalFile(), QDir(service.downloadsDirectory()).filePath(QStringLiteral("Kestrova-1.2.0 (1).tar.gz")));
    EXPECT_EQ(contentsOf(first), QByteArray("first image"));
    EXPECT_EQ(contentsOf(second), QByteArray("second image, longer"));
    // No temporary file left behind.
    EXPECT_EQ(downloadedEntries(), (QStringList{QStringLiteral("Kestrova-1.2.0 (1).tar.gz"), QStringLiteral("Kestrova-1.2.0.tar.gz"),
                                                QStringLiteral("thesis (1).pdf"), QStringLiteral("thesis.pdf")}));
}

TEST_F(AppUpdateServiceTest, ALongOrDisguisedNameIsSavedShortenedAndPlain)
{
    // 300 bytes of name: kept within the file system's 255, extension and all,
    // also when a numbered copy needs room.
    QString stem;
    // Each pass adds two characters of two UTF-8 bytes each, so 100 passes give 400 bytes, and
    // with .dmg the suggested name is 404 bytes, well over the 255-byte limit.
    for (int i = 0; i < 100; ++i)
        stem += QStringLiteral("\u00e9\u0416"); // two-byte characters: 400 bytes
    // filename* with the UTF-8'' prefix carries the name percent-encoded, which the service must
    // decode to get the non-ASCII characters back.
    const std::string disposition = "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(stem + QStringLiteral(".dmg")).toStdString();
    server.respond("GET", "/dl/long", {200, "image", "application/octet-stream", {{"Content-Disposition", disposition}}});
    const AppUpdateRelease release{AppReleaseVersion(QStringLiteral("3.1")), server.url(QStringLiteral("/dl/long"))};
    const QUrl first = test::runTask(service.downloadUpdate(release));
    const QUrl second = test::runTask(service.downloadUpdate(release));
    for (const QUrl& saved : {first, second}) {
        const QByteArray name = QFile::encodeName(QFileInfo(saved.toLocalFile()).fileName());
        // The upper bound is the file-system limit. The lower bound of 241 bytes shows the name
        // was cut close to that limit and not to something short; the slack allows for two-byte
        // characters that cannot always fill 255 exactly and for the room " (1)" needs.
        EXPECT_LE(name.size(), 255);
        EXPECT_GT(name.size(), 240);
        EXPECT_TRUE(name.endsWith(".dmg")) << name.toStdString();
        EXPECT_EQ(contentsOf(saved), QByteArray("image"));
    }
    EXPECT_TRUE(QFileInfo(second.toLocalFile()).fileName().endsWith(QStringLiteral(" (1).dmg")));
    // Both downloads shorten to the same name, so the second must differ only by its counter and
    // still fit.
    EXPECT_NE(first, second);

    // Control and bidirectional characters are gone from what the user sees.
    server.respond("GET", "/dl/disguised", {200, "script", "application/octet-stream",
        {{"Content-Disposition", "attachment; filename*=UTF-8''Kestrova%E2%80%AEgmi.sh%07%0D"}}});
    // The escaped name holds invisible and control characters inside it and at its end; only the
    // visible characters are expected to remain, in their order.
    const QUrl disguised = test::runTask(service.downloadUpdate(
        AppUpdateRelease{AppReleaseVersion(QStringLiteral("3.1")), server.url(QStringLiteral("/dl/disguised"))}));
    EXPECT_EQ(QFileInfo(disguised.toLocalFile()).fileName(), QStringLiteral("Kestrovagmi.sh"));
}

TEST_F(AppUpdateServiceTest, FailedDownloadLeavesNothingBehind)
{
    const AppUpdateRelease release{AppReleaseVersion(QStringLiteral("2.0")), server.url(QStringLiteral("/dl/missing.tar.gz"))};
    server.respond("GET", "/dl/missing.tar.gz", {404, "not here", "text/plain", {}});
    const auto error = test::expectThrows<AppUpdateServiceError>(service.downloadUpdate(release));
    ASSERT_TRUE(error);
    // A 404 for the file itself is InvalidResponse, not the UpdatesUnavailable a missing manifest
    // gives, and the empty listing shows that no partial file was kept.
    EXPECT_EQ(error->kind(), AppUpdateServiceError::Kind::InvalidResponse);
    EXPECT_TRUE(downloadedEntries().isEmpty()) << downloadedEntries().join(',').toStdString();
}

TEST_F(AppUpdateServiceTest, CancelledDownloadLeavesNothingBehind)
{
    server.handle("GET", "/dl/slow.tar.gz", [](const test::RecordedRequest&) {
        // The handler blocks its server thread for 800 ms while the cancel fires at 100 ms, so the
        // cancellation lands in the middle of the request.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return test::ScriptedResponse{200, "late image", "application/octet-stream", {}};
    });
    TaskHandle handle;
    // The handle is captured by value, so the test relies on copies sharing one cancellation
    // state. The timer can only fire while an event loop runs during the awaited download.
    QTimer::singleShot(100, [handle] { handle.cancel(); });
    const auto error = test::expectThrows<URLError>(service.downloadUpdate(
        AppUpdateRelease{AppReleaseVersion(QStringLiteral("2.0")), server.url(QStringLiteral("/dl/slow.tar.gz"))}, handle));
    ASSERT_TRUE(error);
    // Cancellation comes out as a URLError marked cancelled, not as an AppUpdateServiceError.
    EXPECT_TRUE(error->isCancelled());
    EXPECT_TRUE(downloadedEntries().isEmpty()) << downloadedEntries().join(',').toStdString();
}

TEST_F(AppUpdateServiceTest, ServerSuggestedNameCannotLeaveTheFolder)
{
    // The suggested name climbs out with ../ and passes through a directory-like part; only its
    // last part may be kept, inside the Downloads folder.
    server.respond("GET", "/dl/latest", {200, "image", "application/octet-stream",
                                         {{"Content-Disposition", R"(attachment; filename="../../../.bashrc/evil.tar.gz")"}}});
    const QUrl saved = test::runTask(service.downloadUpdate(
        AppUpdateRelease{AppReleaseVersion(QStringLiteral("3.1")), server.url(QStringLiteral("/dl/latest"))}));
    EXPECT_EQ(saved.toLocalFile(), QDir(service.downloadsDirectory()).filePath(QStringLiteral("evil.tar.gz")));
    EXPECT_EQ(downloadedEntries(), QStringList{QStringLiteral("evil.tar.gz")});
    // Looks one level up, in the temporary directory that holds Downloads, where a single ../ from
    // the service folder would have led.
    EXPECT_FALSE(QFile::exists(downloads.filePath(QStringLiteral("evil.tar.gz"))));
}

TEST_F(AppUpdateServiceTest, LocalFileIsNotAnHttpAnswer)
{
    // A manifest may point anywhere; a local file must not be copied into Downloads.
    QFile local(downloads.filePath(QStringLiteral("local.json")));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    local.write(R"({"version":"9.0","download_url":"local.json"})");
    local.close();
    const QUrl fileURL = QUrl::fromLocalFile(local.fileName());

    // The file holds JSON that would decode as a valid manifest, so InvalidResponse here shows the
    // file scheme itself is refused, both for the manifest and for the download.
    const auto manifestError = test::expectThrows<AppUpdateServiceError>(service.fetchLatestRelease(fileURL));
    ASSERT_TRUE(manifestError);
    EXPECT_EQ(manifestError->kind(), AppUpdateServiceError::Kind::InvalidResponse);

    const auto downloadError = test::expectThrows<AppUpdateServiceError>(
        service.downloadUpdate(AppUpdateRelease{AppReleaseVersion(QStringLiteral("9.0")), fileURL}));
    ASSERT_TRUE(downloadError);
    EXPECT_EQ(downloadError->kind(), AppUpdateServiceError::Kind::InvalidResponse);
    EXPECT_TRUE(downloadedEntries().isEmpty());
}

TEST_F(AppUpdateServiceTest, DownloadFollowsARedirectToAMirror)
{
    test::TestHttpServer mirror;
    // A second server on its own port acts as the mirror. The 302 from the main server points
    // there, and the saved bytes must be the mirror's.
    mirror.respond("GET", "/files/Kestrova-2.0.tar.gz", {200, "mirrored image", "application/octet-stream", {}});
    server.respond("GET", "/dl/Kestrova-2.0.tar.gz",
                   {302, "", "text/plain", {{"Location", mirror.url(QStringLiteral("/files/Kestrova-2.0.tar.gz")).toString().toStdString()}}});
    const QUrl saved = test::runTask(service.downloadUpdate(
        AppUpdateRelease{AppReleaseVersion(QStringLiteral("2.0")), server.url(QStringLiteral("/dl/Kestrova-2.0.tar.gz"))}));
    EXPECT_EQ(contentsOf(saved), QByteArray("mirrored image"));
}

TEST_F(AppUpdateServiceTest, DownloadFolderIsCreated)
{
    // Two folders in the path do not exist yet, so the service has to create the whole path and
    // not just the last level.
    service.setDownloadsDirectory(downloads.filePath(QStringLiteral("a/b/Downloads")));
    server.respond("GET", "/dl/K.tar.gz", {200, "x", "application/octet-stream", {}});
    const QUrl saved = test::runTask(
        service.downloadUpdate(AppUpdateRelease{AppReleaseVersion(QStringLiteral("1")), server.url(QStringLiteral("/dl/K.tar.gz"))}));
    EXPECT_EQ(saved.toLocalFile(), downloads.filePath(QStringLiteral("a/b/Downloads/K.tar.gz")));
}

TEST(DownloadsFolder, FollowsTheUsersXdgSetting)
{
    // The folder the user chose in user-dirs.dirs, not a fixed ~/Downloads.
    QTemporaryDir config;
    QFile dirs(config.filePath(QStringLiteral("user-dirs.dirs")));
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // The value contains $HOME, which must be expanded to the home path, and a space that must
    // survive in the folder name.
    dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Fetched files\"\n");
    dirs.close();
    // The old value and whether it was set at all are saved separately, because an unset variable
    // and an empty one differ and the restore below has to bring back whichever was there.
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    const bool hadPrevious = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());

    QNetworkAccessManager manager;
    const QString folder = AppUpdateService(&manager).downloadsDirectory();

    // The variable is restored right after the read, so later tests in the same process never see
    // the temporary config.
    if (hadPrevious)
        qputenv("XDG_CONFIG_HOME", previous);
    else
        qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(folder, QDir::homePath() + QStringLiteral("/Fetched files"));
}

TEST(DownloadFileName, SuggestedThenAddressThenFallback)
{
    const AppReleaseVersion version(QStringLiteral("2.1"));
    struct Case {
        const char* disposition;
        const char* url;
        const char* name;
    };
    // Preference shown by the cases: filename* over plain filename, quoted or not; then the last
    // non-empty path segment of the address, without its query; then Kestrova-<version>.tar.gz,
    // here Kestrova-2.1.tar.gz, when the address has no usable segment. Backslashes count as
    // separators, a bare .. falls back to the address name, and percent-encoded slashes in the
    // address are decoded before the last part is taken.
    const Case cases[] = {
        {R"(attachment; filename="Kestrova 2.1.tar.gz")", "https://d.example/x/y.tar.gz", "Kestrova 2.1.tar.gz"},
        {"attachment; filename=plain.tar.gz", "https://d.example/y.tar.gz", "plain.tar.gz"},
        {"attachment; filename*=UTF-8''K%C3%A9strova.tar.gz; filename=\"fallback.tar.gz\"", "https://d.example/y.tar.gz", "K\xC3\xA9strova.tar.gz"},
        {"", "https://d.example/releases/Kestrova-2.1.tar.gz?sig=abc", "Kestrova-2.1.tar.gz"},
        {"attachment", "https://d.example/releases/", "releases"},
        {"", "https://d.example", "Kestrova-2.1.tar.gz"},
        {"", "https://d.example/", "Kestrova-2.1.tar.gz"},
        // Names that try to leave the folder keep only their last plain part.
        {R"(attachment; filename=..\..\evil.tar.gz)", "https://d.example/y.tar.gz", "evil.tar.gz"},
        {R"(attachment; filename="/etc/cron.d/job")", "https://d.example/y.tar.gz", "job"},
        {R"(attachment; filename="..")", "https://d.example/y.tar.gz", "y.tar.gz"},
        {"", "https://d.example/a/..%2F..%2Fevil.tar.gz", "evil.tar.gz"},
        {"", "https://d.example/..", "Kestrova-2.1.tar.gz"},
        // Invisible and control characters are dropped.
        {"attachment; filename*=UTF-8''Kestrova%E2%80%AEgmi.sh", "https://d.example/y.tar.gz", "Kestrovagmi.sh"},
        {"attachment; filename*=UTF-8''a%E2%81%A6b%E2%80%8Bc%C2%85.dmg%1B", "https://d.example/y.tar.gz", "abc.dmg"},
    };
    // downloadFileName is static and takes the raw header bytes, so these cases need no server.
    for (const Case& c : cases)
        EXPECT_EQ(AppUpdateService::downloadFileName(c.disposition, QUrl(QString::fromUtf8(c.url)), version),
                  QString::fromUtf8(c.name))
            << c.disposition << " " << c.url;
    // Over 255 bytes: shortened, whole extension kept.
    const QByteArray longName = "attachment; filename=\"" + QByteArray(300, 'k') + ".tar.gz\"";
    // 300 'k' plus .tar.gz is 307 bytes. Keeping the 7-byte .tar.gz whole leaves 248 bytes for the
    // stem, 255 in all.
    EXPECT_EQ(AppUpdateService::downloadFileName(longName, QUrl(QStringLiteral("https://d.example/y")), version),
              QString(248, QLatin1Char('k')) + QStringLiteral(".tar.gz"));
}

} // namespace
