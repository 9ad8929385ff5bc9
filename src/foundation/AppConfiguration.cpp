/*
 * Builds the application's configuration from a JSON information dictionary. readInfoDictionary
 * merges the installed file with an optional override file, and fromDictionary turns the merged
 * map into fields, using defaults for anything absent or blank. Malformed files or URLs throw
 * AppConfigurationError, which load turns into process exit.
 */
#include "foundation/AppConfiguration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>

namespace kestrova {

namespace {

// Placeholders for a local development service; real installations set both keys.
const char* const kDefaultAnonKey = "kestrova-local-development-anon-key";
const char* const kDefaultSupportEmail = "support@kestrova.example";

// The value when present, a string, and not blank; used untrimmed.
QString requiredString(const QVariantMap& dictionary, const QString& key, const QString& fallback)
{
    // A value of another type, such as a JSON number or bool, falls back just like a missing key.
    const auto it = dictionary.constFind(key);
    if (it == dictionary.constEnd() || it->typeId() != QMetaType::QString)
        return fallback;
    const QString value = it->toString();
    // "   " gives the fallback, while " x " is returned with its spaces kept.
    return value.trimmed().isEmpty() ? fallback : value;
}

QUrl requiredURL(const QVariantMap& dictionary, const QString& key, const QString& fallback)
{
    const QString text = requiredString(dictionary, key, fallback);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        throw AppConfigurationError(QStringLiteral("Invalid URL for %1: %2").arg(key, text));
    return url;
}

QUrl appendingPathComponents(QUrl url, const QStringList& components)
{
    QString path = url.path(QUrl::FullyEncoded);
    for (const QString& component : components) {
        if (!path.endsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += component;
    }
    url.setPath(path, QUrl::TolerantMode);
    return url;
}

// An empty first entry counts as unknown, so the result is never an empty path.
QString firstLocationOrHome(QStandardPaths::StandardLocation kind)
{
    const QStringList locations = QStandardPaths::standardLocations(kind);
    if (!locations.isEmpty() && !locations.first().isEmpty())
        return locations.first();
    return QDir::homePath();
}

// Joined as a path component even when the name starts with "/".
QString appendComponent(const QString& base, const QString& name)
{
    // cleanPath merges the doubled slash, so base "/home/u" with name "/Kestrova" gives
    // "/home/u/Kestrova", not the root-level "/Kestrova".
    return QDir::cleanPath(base + QLatin1Char('/') + name);
}

QString executableDirectory()
{
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString target = self.canonicalFilePath();
    // An unresolvable link leaves the canonical path empty, and the current directory is used
    // instead.
    return target.isEmpty() ? QDir::currentPath() : QFileInfo(target).absolutePath();
}

} // namespace

AppConfiguration::AppConfiguration(QString appDisplayName, QString bundleIdentifier, QString appVersion,
                                   QUrl supabaseURL, QString supabaseAnonKey, QUrl backendBaseURL,
                                   QUrl webBaseURL, QUrl authCallbackURL, QString supportEmailAddress,
                                   QString keychainService, QString settingsSuiteName,
                                   QString appSupportSubdirectory, QString outputDirectoryName)
    : appDisplayName(std::move(appDisplayName))
    , bundleIdentifier(std::move(bundleIdentifier))
    , appVersion(std::move(appVersion))
    , supabaseURL(std::move(supabaseURL))
    , supabaseAnonKey(std::move(supabaseAnonKey))
    , backendBaseURL(std::move(backendBaseURL))
    , webBaseURL(std::move(webBaseURL))
    , updatesManifestURL(appendingPathComponents(this->webBaseURL,
                                                 {QStringLiteral("updates"), QStringLiteral("macos"),
                                                  QStringLiteral("latest.json")}))
    , authCallbackURL(std::move(authCallbackURL))
    , supportEmailAddress(std::move(supportEmailAddress))
    , keychainService(std::move(keychainService))
    , settingsSuiteName(std::move(settingsSuiteName))
    , appSupportSubdirectory(std::move(appSupportSubdirectory))
    , outputDirectoryName(std::move(outputDirectoryName))
{
}

AppConfiguration AppConfiguration::fromDictionary(const QVariantMap& d)
{
    // Read in this order: later defaults depend on earlier results.
    const QString identifier = requiredString(d, QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.corvanlab.kestrova"));
    const QString bundleName = requiredString(d, QStringLiteral("CFBundleName"), QStringLiteral("Kestrova"));
    // Defaults to whatever bundleName resolved to, so a custom CFBundleName with no display name
    // shows that name.
    const QString displayName = requiredString(d, QStringLiteral("CFBundleDisplayName"), bundleName);
    const QUrl supabase = requiredURL(d, QStringLiteral("KestrovaSupabaseURL"), QStringLiteral("http://127.0.0.1:54321"));
    const QUrl backend = requiredURL(d, QStringLiteral("KestrovaBackendBaseURL"), QStringLiteral("http://127.0.0.1:54321/functions/v1"));
    const QUrl web = requiredURL(d, QStringLiteral("KestrovaWebBaseURL"), QStringLiteral("http://127.0.0.1:3000"));
    const QUrl callback = requiredURL(d, QStringLiteral("KestrovaAuthCallbackURL"), QStringLiteral("kestrova://auth/callback"));
    const QString version = requiredString(d, QStringLiteral("CFBundleShortVersionString"), QStringLiteral("0.0.0"));
    const QString anonKey = requiredString(d, QStringLiteral("KestrovaSupabaseAnonKey"), QString::fromLatin1(kDefaultAnonKey));
    const QString supportEmail = requiredString(d, QStringLiteral("KestrovaSupportEmailAddress"), QString::fromLatin1(kDefaultSupportEmail));
    // Keychain and settings defaults follow the resolved identifier; "com.corvanlab.kestrova"
    // gives the suite "com.corvanlab.kestrova.settings".
    const QString keychain = requiredString(d, QStringLiteral("KestrovaKeychainService"), identifier);
    const QString suite = requiredString(d, QStringLiteral("KestrovaSettingsSuiteName"), identifier + QStringLiteral(".settings"));
    const QString supportSubdirectory = requiredString(d, QStringLiteral("KestrovaAppSupportSubdirectory"), displayName);
    const QString outputName = requiredString(d, QStringLiteral("KestrovaOutputDirectoryName"), displayName);
    return AppConfiguration(displayName, identifier, version, supabase, anonKey, backend, web, callback,
                            supportEmail, keychain, suite, supportSubdirectory, outputName);
}

QString AppConfiguration::infoDictionaryPath()
{
    // The build tree keeps it beside the executable; an installed copy in the data folder of its prefix.
    const QString beside = executableDirectory() + QStringLiteral("/Info.json");
    const QString installed = QDir::cleanPath(executableDirectory() + QStringLiteral("/../share/kestrova/Info.json"));
    // The copy beside the executable wins; the installed copy is used only when that one is absent
    // and it exists. When neither exists the path beside is returned, and reading it yields an
    // empty map.
    return !QFileInfo::exists(beside) && QFileInfo::exists(installed) ? installed : beside;
}

QVariantMap AppConfiguration::readDictionaryFile(const QString& path)
{
    QFile file(path);
    // A missing file is not an error: every key then takes its default.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw AppConfigurationError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Rejects both unparsable text and valid JSON whose top level is an array or scalar.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw AppConfigurationError(QStringLiteral("%1 is not a JSON object: %2").arg(path, error.errorString()));
    return document.object().toVariantMap();
}

QVariantMap AppConfiguration::readInfoDictionary()
{
    QVariantMap dictionary = readDictionaryFile(infoDictionaryPath());
    const QString overridePath = qEnvironmentVariable("KESTROVA_INFO_FILE");
    // Unlike the base file, an override that names a missing file is an error rather than an empty
    // map.
    if (!overridePath.isEmpty()) {
        if (!QFileInfo::exists(overridePath))
            throw AppConfigurationError(QStringLiteral("KESTROVA_INFO_FILE names a missing file: %1").arg(overridePath));
        const QVariantMap overlay = readDictionaryFile(overridePath);
        // Overlay keys replace the base's values one by one; keys only the base has are kept.
        for (auto it = overlay.constBegin(); it != overlay.constEnd(); ++it)
            dictionary.insert(it.key(), it.value());
    }
    return dictionary;
}

AppConfiguration AppConfiguration::load()
{
    try {
        // Only AppConfigurationError is caught; any other exception passes through to the caller.
        return fromDictionary(readInfoDictionary());
    } catch (const AppConfigurationError& error) {
        // A broken installation: stop at launch rather than run against the wrong backend.
        std::fprintf(stderr, "Fatal configuration error: %s\n", error.message().toLocal8Bit().constData());
        std::exit(78);
    }
}

QString AppConfiguration::appSupportDirectory() const
{
    // The folder is computed only; nothing here checks or creates it.
    return appendComponent(firstLocationOrHome(QStandardPaths::GenericDataLocation), appSupportSubdirectory);
}

QString AppConfiguration::defaultOutputDirectory() const
{
    return appendComponent(firstLocationOrHome(QStandardPaths::DocumentsLocation), outputDirectoryName);
}

} // namespace kestrova
