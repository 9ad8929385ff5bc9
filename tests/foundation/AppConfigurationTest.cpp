/*
 * Checks how AppConfiguration is built from an information dictionary. It covers defaults for an
 * empty dictionary, fallbacks for blank or wrongly typed values, names derived from the bundle
 * name and identifier, the update manifest derived from the web base URL, and an exception for
 * malformed URLs. The field helper turns a field name into text, so each table row lists only the
 * fields it cares about. Later fixtures set environment variables to test folder resolution under
 * XDG_DATA_HOME and loading from the file named by KESTROVA_INFO_FILE, where any broken file ends
 * the process.
 */
#include "foundation/AppConfiguration.h"

#include "EnvironmentFixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <ostream>

using namespace kestrova;

namespace {

// Looks up a field by name and returns it as text, converting URLs with toString. An unknown name
// records a failure and returns an empty string.
QString field(const AppConfiguration& c, const std::string& name)
{
    const std::map<std::string, QString> fields = {
        {"appDisplayName", c.appDisplayName},
        {"bundleIdentifier", c.bundleIdentifier},
        {"appVersion", c.appVersion},
        {"supabaseURL", c.supabaseURL.toString()},
        {"supabaseAnonKey", c.supabaseAnonKey},
        {"backendBaseURL", c.backendBaseURL.toString()},
        {"webBaseURL", c.webBaseURL.toString()},
        {"updatesManifestURL", c.updatesManifestURL.toString()},
        {"authCallbackURL", c.authCallbackURL.toString()},
        {"supportEmailAddress", c.supportEmailAddress},
        {"keychainService", c.keychainService},
        {"settingsSuiteName", c.settingsSuiteName},
        {"appSupportSubdirectory", c.appSupportSubdirectory},
        {"outputDirectoryName", c.outputDirectoryName},
    };
    const auto it = fields.find(name);
    // EXPECT rather than ASSERT lets the function still return a value, and the conditional below
    // avoids dereferencing end().
    EXPECT_NE(it, fields.end()) << name;
    return it == fields.end() ? QString() : it->second;
}

struct ConfigurationCase {
    const char* name;
    QVariantMap dictionary;
    std::map<std::string, QString> expected;
};

// Lets gtest print a case by its name instead of the raw bytes of its maps.
void PrintTo(const ConfigurationCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigurationTable : public ::testing::TestWithParam<ConfigurationCase> {};

// Only the fields listed in expected are compared, so each row asserts just what its case changes.
TEST_P(ConfigurationTable, DerivesFieldsFromDictionary)
{
    const ConfigurationCase& c = GetParam();
    const AppConfiguration configuration = AppConfiguration::fromDictionary(c.dictionary);
    for (const auto& [name, value] : c.expected)
        EXPECT_EQ(field(configuration, name), value) << "field " << name;
}

// Spaces, a tab and a newline only, to show that such a display name counts as blank.
const QString kBlank = QStringLiteral(" \t\n ");

// In the empty case the settings suite is the identifier plus .settings, the keychain service
// equals the identifier, the backend is the Supabase URL plus /functions/v1, and both folder names
// follow the display name. A blank display name falls back to CFBundleName, while a real one keeps
// its surrounding spaces. A number, a double or a list where text is expected falls back to the
// default. The manifest is the web base plus updates/macos/latest.json with exactly one slash
// between them, whether or not the base ends in one.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ConfigurationTable,
    ::testing::Values(
        ConfigurationCase{"EmptyDictionary", {},
                          {{"appDisplayName", "Kestrova"},
                           {"bundleIdentifier", "com.corvanlab.kestrova"},
                           {"appVersion", "0.0.0"},
                           {"settingsSuiteName", "com.corvanlab.kestrova.settings"},
                           {"keychainService", "com.corvanlab.kestrova"},
                           {"supabaseURL", "http://127.0.0.1:54321"},
                           {"backendBaseURL", "http://127.0.0.1:54321/functions/v1"},
                           {"webBaseURL", "http://127.0.0.1:3000"},
                           {"authCallbackURL", "kestrova://auth/callback"},
                           {"updatesManifestURL", "http://127.0.0.1:3000/updates/macos/latest.json"},
                           {"appSupportSubdirectory", "Kestrova"},
                           {"outputDirectoryName", "Kestrova"}}},
        ConfigurationCase{"BlankDisplayNameFallsBackToBundleName",
                          {{"CFBundleName", "Harbor"}, {"CFBundleDisplayName", kBlank}},
                          {{"appDisplayName", "Harbor"}}},
        ConfigurationCase{"DisplayNameKeepsItsOwnBlanks",
                          {{"CFBundleDisplayName", " Kestrova Beta "}},
                          {{"appDisplayName", " Kestrova Beta "},
                           {"appSupportSubdirectory", " Kestrova Beta "}}},
        ConfigurationCase{"BundleNameRenamesFolders",
                          {{"CFBundleName", "Harbor"}},
                          {{"appDisplayName", "Harbor"},
                           {"appSupportSubdirectory", "Harbor"},
                           {"outputDirectoryName", "Harbor"}}},
        ConfigurationCase{"IdentifierDrivesServiceAndSuite",
                          {{"CFBundleIdentifier", "org.example.rec"}},
                          {{"bundleIdentifier", "org.example.rec"},
                           {"keychainService", "org.example.rec"},
                           {"settingsSuiteName", "org.example.rec.settings"}}},
        ConfigurationCase{"ExplicitServiceAndSuiteWinOverIdentifier",
                          {{"CFBundleIdentifier", "org.example.rec"},
                           {"KestrovaKeychainService", "vault"},
                           {"KestrovaSettingsSuiteName", "prefs"}},
                          {{"keychainService", "vault"}, {"settingsSuiteName", "prefs"}}},
        ConfigurationCase{"WrongTypesFallBack",
                          {{"CFBundleIdentifier", 42},
                           {"CFBundleShortVersionString", 1.5},
                           {"KestrovaWebBaseURL", QVariantList{"http://x"}},
                           {"KestrovaSupabaseAnonKey", ""}},
                          {{"bundleIdentifier", "com.corvanlab.kestrova"},
                           {"appVersion", "0.0.0"},
                           {"webBaseURL", "http://127.0.0.1:3000"}}},
        ConfigurationCase{"ManifestWithTrailingSlash",
                          {{"KestrovaWebBaseURL", "https://kestrova.example/app/"}},
                          {{"updatesManifestURL", "https://kestrova.example/app/updates/macos/latest.json"}}},
        ConfigurationCase{"ManifestWithoutTrailingSlash",
                          {{"KestrovaWebBaseURL", "https://kestrova.example/app"}},
                          {{"updatesManifestURL", "https://kestrova.example/app/updates/macos/latest.json"}}},
        ConfigurationCase{"ManifestOfBareHost",
                          {{"KestrovaWebBaseURL", "https://kestrova.example"}},
                          {{"updatesManifestURL", "https://kestrova.example/updates/macos/latest.json"}}},
        ConfigurationCase{"OtherBackend",
                          {{"KestrovaSupabaseURL", "https://auth.example"},
                           {"KestrovaBackendBaseURL", "https://api.example/functions/v1"},
                           {"KestrovaSupabaseAnonKey", "public-anon"}},
                          {{"supabaseURL", "https://auth.example"},
                           {"backendBaseURL", "https://api.example/functions/v1"},
                           {"supabaseAnonKey", "public-anon"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// For every URL key, both a host containing a space and a value with no scheme must throw
// AppConfigurationError instead of falling back to the default.
TEST(AppConfiguration, MalformedURLIsFatalNotDefaulted)
{
    const char* const keys[] = {"KestrovaSupabaseURL", "KestrovaBackendBaseURL", "KestrovaWebBaseURL",
                                "KestrovaAuthCallbackURL"};
    for (const char* key : keys) {
        for (const char* value : {"http://bad host/", "no scheme here"}) {
            EXPECT_THROW(AppConfiguration::fromDictionary({{QString::fromLatin1(key), QString::fromLatin1(value)}}),
                         AppConfigurationError)
                << key << " = " << value;
        }
    }
}

// The member-wise constructor takes no manifest URL, so its result equalling the loaded value
// shows that both paths derive updatesManifestURL the same way.
TEST(AppConfiguration, ManifestIsDerivedByEveryConstructionPath)
{
    const AppConfiguration loaded = AppConfiguration::fromDictionary({});
    const AppConfiguration built(loaded.appDisplayName, loaded.bundleIdentifier, loaded.appVersion, loaded.supabaseURL,
                                 loaded.supabaseAnonKey, loaded.backendBaseURL, loaded.webBaseURL,
                                 loaded.authCallbackURL, loaded.supportEmailAddress, loaded.keychainService,
                                 loaded.settingsSuiteName, loaded.appSupportSubdirectory, loaded.outputDirectoryName);
    EXPECT_EQ(built, loaded);
}

using AppConfigurationFolders = test::EnvironmentFixture;

// The support folder is the XDG data home plus the name taken from CFBundleName. Computing it must
// not create it on disk.
TEST_F(AppConfigurationFolders, FollowXdgFolders)
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    setEnv("XDG_DATA_HOME", data.toUtf8());
    const AppConfiguration configuration
        = AppConfiguration::fromDictionary({{QStringLiteral("CFBundleName"), QStringLiteral("Harbor")}});
    EXPECT_EQ(configuration.appSupportDirectory(), data + QStringLiteral("/Harbor"));
    EXPECT_TRUE(configuration.defaultOutputDirectory().endsWith(QStringLiteral("/Harbor")));
    EXPECT_FALSE(QFile::exists(configuration.appSupportDirectory())) << "computing the folder must not create it";
}

// A subdirectory name of /etc is still appended under the data home, giving data/etc and not the
// root /etc.
TEST_F(AppConfigurationFolders, AbsoluteLookingNameStaysInsideTheDataFolder)
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    setEnv("XDG_DATA_HOME", data.toUtf8());
    const AppConfiguration configuration = AppConfiguration::fromDictionary(
        {{QStringLiteral("KestrovaAppSupportSubdirectory"), QStringLiteral("/etc")}});
    EXPECT_EQ(configuration.appSupportDirectory(), data + QStringLiteral("/etc"));
}

using AppConfigurationFile = test::EnvironmentFixture;

// Keys in the file named by KESTROVA_INFO_FILE override the installed dictionary; here both the
// backend URL and the display name take the file's values.
TEST_F(AppConfigurationFile, EnvironmentFileOverlaysInstalledDictionary)
{
    const QString path = m_dir.filePath(QStringLiteral("other.json"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"KestrovaBackendBaseURL": "https://staging.example/functions/v1", "CFBundleName": "Staging"})");
    file.close();
    setEnv("KESTROVA_INFO_FILE", path.toUtf8());
    const AppConfiguration configuration = AppConfiguration::load();
    EXPECT_EQ(configuration.backendBaseURL, QUrl(QStringLiteral("https://staging.example/functions/v1")));
    EXPECT_EQ(configuration.appDisplayName, QStringLiteral("Staging"));
}

// With the variable unset and no installed file, load must equal building from an empty
// dictionary.
TEST_F(AppConfigurationFile, MissingInstalledFileIsEmptyDictionary)
{
    unsetEnv("KESTROVA_INFO_FILE");
    // The test binary has no Info.json beside it.
    EXPECT_EQ(AppConfiguration::load(), AppConfiguration::fromDictionary({}));
}

TEST_F(AppConfigurationFile, BrokenFilesStopTheProcess)
{
    // The threadsafe style re-runs the test binary for each EXPECT_EXIT, so the child does not
    // inherit threads from the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* content; // nullptr: no file at all
    } cases[] = {
        {"malformed URL", R"({"KestrovaWebBaseURL": "http://bad url"})"},
        {"not JSON", "KestrovaWebBaseURL = http://x"},
        {"not an object", R"(["KestrovaWebBaseURL"])"},
        {"named file missing", nullptr},
    };
    for (const Case& c : cases) {
        // Each case gets its own path from its name, with spaces replaced. The missing-file case
        // never writes to that path.
        const QString path = m_dir.filePath(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        if (c.content) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.content);
        }
        setEnv("KESTROVA_INFO_FILE", path.toUtf8());
        // Each broken or missing file must end the process with exit code 78 and print "Fatal
        // configuration error" to stderr.
        EXPECT_EXIT(AppConfiguration::load(), ::testing::ExitedWithCode(78), "Fatal configuration error") << c.name;
    }
}

} // namespace
