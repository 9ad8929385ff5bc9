#include "foundation/SettingsStore.h"

#include <QDir>
#include <QLocale>
#include <QVariant>
#include <QStandardPaths>
#include <algorithm>

namespace kestrova {

namespace {

const QString kOutputDirectory = QStringLiteral("outputDirectory");
const QString kSelectedMicrophoneID = QStringLiteral("selectedMicrophoneID");
const QString kMicGain = QStringLiteral("micGain");
const QString kSystemGain = QStringLiteral("systemGain");

struct BoolKey {
    const char* key;
    bool AppSettings::*field;
};

// The eight switches, with their defaults taken from AppSettings' initialisers.
constexpr BoolKey kBoolKeys[] = {
    {"autoLevelEnabled", &AppSettings::autoLevelEnabled},
    {"transcribeAfterRecording", &AppSettings::transcribeAfterRecording},
    {"generateSummaryAfterTranscription", &AppSettings::generateSummaryAfterTranscription},
    {"askForCallDetailsAfterTranscription", &AppSettings::askForCallDetailsAfterTranscription},
    {"keepSeparateSourceAudioFiles", &AppSettings::keepSeparateSourceAudioFiles},
    {"preventSleepDuringRecording", &AppSettings::preventSleepDuringRecording},
    {"automaticallyCheckForUpdates", &AppSettings::automaticallyCheckForUpdates},
    {"hasAcceptedRecordingConsentNotice", &AppSettings::hasAcceptedRecordingConsentNotice},
};

QString standardized(const QString& path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool isSameOrInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/'));
}

QString iniPath(const QString& fileName)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString base = folder.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : folder;
    return base + QLatin1Char('/') + fileName + QStringLiteral(".ini");
}

// A QSettings object reads its file when made: a named pipe there would hold
// the caller. The store itself only ever uses the paths.
std::shared_ptr<QSettings> openIni(const QString& fileName)
{
    return std::make_shared<QSettings>(iniPath(fileName), QSettings::IniFormat);
}

bool isPlainFileName(const QString& name)
{
    return !name.trimmed().isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..") && !name.contains(QChar(0));
}

// The primary domain's value; else the legacy domain's, written into the
// primary one with the same type so it is never read from the legacy one again.
// A value that is not plain text (a serialised object, a list) counts as absent,
// so it takes the legacy value or the default and never constructs anything.
template <typename T, typename Read, typename Text>
std::optional<T> readCopyingForward(IniSettingsFile& primary, const IniSettingsFile& legacy, const QString& key,
                                    Read read, Text text)
{
    if (const auto stored = primary.value(key); stored && stored->plain) {
        if (const std::optional<T> value = read(stored->text))
            return value;
    }
    if (const auto stored = legacy.value(key); stored && stored->plain) {
        if (const std::optional<T> value = read(stored->text)) {
            primary.write({{key, text(*value)}});
            return value;
        }
    }
    return std::nullopt;
}

QString doubleText(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

std::shared_ptr<QSettings> SettingsStore::openDomain(const QString& name)
{
    if (!isPlainFileName(name))
        return nullptr;
    return openIni(name);
}

namespace {
QString standardDomainName(const AppConfiguration& configuration)
{
    return isPlainFileName(configuration.bundleIdentifier) ? configuration.bundleIdentifier
                                                           : QStringLiteral("com.corvanlab.kestrova");
}
} // namespace

std::shared_ptr<QSettings> SettingsStore::standardDomain(const AppConfiguration& configuration)
{
    return openIni(standardDomainName(configuration));
}

namespace {
QString primaryPath(const AppConfiguration& configuration, const std::shared_ptr<QSettings>& given)
{
    if (given)
        return given->fileName();
    // The suite named like the application itself is its default domain.
    if (configuration.settingsSuiteName != configuration.bundleIdentifier
        && isPlainFileName(configuration.settingsSuiteName))
        return iniPath(configuration.settingsSuiteName);
    return iniPath(standardDomainName(configuration));
}
} // namespace

// The QSettings objects only name the files: reading through QSettings would
// decode every stored value of the file, whatever its key.
SettingsStore::SettingsStore(AppConfiguration configuration, std::shared_ptr<QSettings> defaults,
                             std::shared_ptr<QSettings> legacyDefaults, QString temporaryDirectory)
    : m_configuration(std::move(configuration))
    , m_primary(primaryPath(m_configuration, defaults))
    , m_legacy(legacyDefaults ? legacyDefaults->fileName() : iniPath(standardDomainName(m_configuration)))
    , m_temporaryDirectory(temporaryDirectory.isEmpty() ? QDir::tempPath() : std::move(temporaryDirectory))
{
}

std::optional<QString> SettingsStore::value(const QString& key)
{
    return readCopyingForward<QString>(
        m_primary, m_legacy, key, [](const QString& text) { return std::optional(text); },
        [](const QString& text) { return text; });
}

// Plain text converts as a stored string always has: a number's text to that
// number (anything else to 0), "true"/"false".
std::optional<double> SettingsStore::valueDouble(const QString& key)
{
    return readCopyingForward<double>(
        m_primary, m_legacy, key, [](const QString& text) { return std::optional(QVariant(text).toDouble()); },
        doubleText);
}

std::optional<bool> SettingsStore::valueBool(const QString& key)
{
    return readCopyingForward<bool>(
        m_primary, m_legacy, key, [](const QString& text) { return std::optional(QVariant(text).toBool()); },
        boolText);
}

bool SettingsStore::shouldMigrateOutputDirectory(const QString& standardizedPath) const
{
    return isSameOrInside(standardizedPath, standardized(m_temporaryDirectory))
        || isSameOrInside(standardizedPath, standardized(m_configuration.appSupportDirectory()));
}

QString SettingsStore::normalizedOutputDirectoryPath(const QString& storedPath)
{
    // An empty path would resolve to the working folder, which is no choice the user made.
    const QString candidate = standardized(storedPath.isEmpty() ? m_configuration.defaultOutputDirectory() : storedPath);
    if (!shouldMigrateOutputDirectory(candidate))
        return candidate;
    const QString fallback = standardized(m_configuration.defaultOutputDirectory());
    m_primary.write({{kOutputDirectory, fallback}});
    return fallback;
}

AppSettings SettingsStore::load()
{
    m_primary.reload();
    m_legacy.reload();
    AppSettings settings;
    settings.outputDirectory
        = normalizedOutputDirectoryPath(value(kOutputDirectory).value_or(m_configuration.defaultOutputDirectory()));
    settings.selectedMicrophoneID = value(kSelectedMicrophoneID).value_or(QStringLiteral("default"));
    settings.micGain = AppSettings::clampedGain(valueDouble(kMicGain).value_or(1.0));
    settings.systemGain = AppSettings::clampedGain(valueDouble(kSystemGain).value_or(1.0));
    for (const BoolKey& entry : kBoolKeys) {
        if (const auto stored = valueBool(QString::fromLatin1(entry.key)))
            settings.*entry.field = *stored;
    }
    return settings;
}

void SettingsStore::save(const AppSettings& settings)
{
    QList<QPair<QString, QString>> values{
        {kOutputDirectory, settings.outputDirectory},
        {kSelectedMicrophoneID, settings.selectedMicrophoneID},
        {kMicGain, doubleText(AppSettings::clampedGain(settings.micGain))},
        {kSystemGain, doubleText(AppSettings::clampedGain(settings.systemGain))},
    };
    for (const BoolKey& entry : kBoolKeys)
        values.append({QString::fromLatin1(entry.key), boolText(settings.*entry.field)});
    m_primary.reload();
    m_primary.write(values);
}

} // namespace kestrova
