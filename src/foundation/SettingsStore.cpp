#include "foundation/SettingsStore.h"

#include <QDir>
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

double clampedGain(double value)
{
    // NaN compares false both ways; treat it as silence rather than pass it on.
    if (!(value > 0))
        return 0;
    return std::min(value, 3.0);
}

QString standardized(const QString& path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool isSameOrInside(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/'));
}

std::shared_ptr<QSettings> openIni(const QString& fileName)
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString base = folder.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : folder;
    return std::make_shared<QSettings>(base + QLatin1Char('/') + fileName + QStringLiteral(".ini"),
                                       QSettings::IniFormat);
}

bool isPlainFileName(const QString& name)
{
    return !name.trimmed().isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..") && !name.contains(QChar(0));
}

// The primary domain's value; else the legacy domain's, written into the
// primary one with the same type so it is never read from the legacy one again.
template <typename T, typename Read>
std::optional<T> readCopyingForward(QSettings& primary, QSettings& legacy, const QString& key, Read read)
{
    if (primary.contains(key)) {
        if (const std::optional<T> stored = read(primary.value(key)))
            return stored;
    }
    if (legacy.contains(key)) {
        if (const std::optional<T> stored = read(legacy.value(key))) {
            primary.setValue(key, *stored);
            return stored;
        }
    }
    return std::nullopt;
}

} // namespace

std::shared_ptr<QSettings> SettingsStore::openDomain(const QString& name)
{
    if (!isPlainFileName(name))
        return nullptr;
    return openIni(name);
}

std::shared_ptr<QSettings> SettingsStore::standardDomain(const AppConfiguration& configuration)
{
    const QString name = isPlainFileName(configuration.bundleIdentifier) ? configuration.bundleIdentifier
                                                                         : QStringLiteral("com.corvanlab.kestrova");
    return openIni(name);
}

SettingsStore::SettingsStore(AppConfiguration configuration, std::shared_ptr<QSettings> defaults,
                             std::shared_ptr<QSettings> legacyDefaults, QString temporaryDirectory)
    : m_configuration(std::move(configuration))
    , m_defaults(std::move(defaults))
    , m_legacyDefaults(std::move(legacyDefaults))
    , m_temporaryDirectory(temporaryDirectory.isEmpty() ? QDir::tempPath() : std::move(temporaryDirectory))
{
    if (!m_legacyDefaults)
        m_legacyDefaults = standardDomain(m_configuration);
    if (!m_defaults) {
        // The suite named like the application itself is its default domain.
        if (m_configuration.settingsSuiteName != m_configuration.bundleIdentifier)
            m_defaults = openDomain(m_configuration.settingsSuiteName);
        if (!m_defaults)
            m_defaults = standardDomain(m_configuration);
    }
}

std::optional<QString> SettingsStore::value(const QString& key)
{
    return readCopyingForward<QString>(*m_defaults, *m_legacyDefaults, key, [](const QVariant& stored) {
        // Only a string counts as holding a string value.
        return stored.typeId() == QMetaType::QString ? std::optional(stored.toString()) : std::nullopt;
    });
}

std::optional<double> SettingsStore::valueDouble(const QString& key)
{
    return readCopyingForward<double>(*m_defaults, *m_legacyDefaults, key,
                                      [](const QVariant& stored) { return std::optional(stored.toDouble()); });
}

std::optional<bool> SettingsStore::valueBool(const QString& key)
{
    return readCopyingForward<bool>(*m_defaults, *m_legacyDefaults, key,
                                    [](const QVariant& stored) { return std::optional(stored.toBool()); });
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
    m_defaults->setValue(kOutputDirectory, fallback);
    return fallback;
}

AppSettings SettingsStore::load()
{
    AppSettings settings;
    settings.outputDirectory
        = normalizedOutputDirectoryPath(value(kOutputDirectory).value_or(m_configuration.defaultOutputDirectory()));
    settings.selectedMicrophoneID = value(kSelectedMicrophoneID).value_or(QStringLiteral("default"));
    settings.micGain = clampedGain(valueDouble(kMicGain).value_or(1.0));
    settings.systemGain = clampedGain(valueDouble(kSystemGain).value_or(1.0));
    for (const BoolKey& entry : kBoolKeys) {
        if (const auto stored = valueBool(QString::fromLatin1(entry.key)))
            settings.*entry.field = *stored;
    }
    m_defaults->sync();
    return settings;
}

void SettingsStore::save(const AppSettings& settings)
{
    m_defaults->setValue(kOutputDirectory, settings.outputDirectory);
    m_defaults->setValue(kSelectedMicrophoneID, settings.selectedMicrophoneID);
    m_defaults->setValue(kMicGain, clampedGain(settings.micGain));
    m_defaults->setValue(kSystemGain, clampedGain(settings.systemGain));
    for (const BoolKey& entry : kBoolKeys)
        m_defaults->setValue(QString::fromLatin1(entry.key), settings.*entry.field);
    m_defaults->sync();
}

} // namespace kestrova
