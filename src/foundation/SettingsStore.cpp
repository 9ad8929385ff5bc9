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
    if (m_defaults->contains(key)) {
        const QVariant stored = m_defaults->value(key);
        if (stored.typeId() == QMetaType::QString)
            return stored.toString();
    }
    if (m_legacyDefaults->contains(key)) {
        const QVariant stored = m_legacyDefaults->value(key);
        if (stored.typeId() == QMetaType::QString) {
            m_defaults->setValue(key, stored.toString());
            return stored.toString();
        }
    }
    return std::nullopt;
}

std::optional<double> SettingsStore::valueDouble(const QString& key)
{
    if (m_defaults->contains(key))
        return m_defaults->value(key).toDouble();
    if (m_legacyDefaults->contains(key)) {
        const double stored = m_legacyDefaults->value(key).toDouble();
        m_defaults->setValue(key, stored);
        return stored;
    }
    return std::nullopt;
}

std::optional<bool> SettingsStore::valueBool(const QString& key)
{
    if (m_defaults->contains(key))
        return m_defaults->value(key).toBool();
    if (m_legacyDefaults->contains(key)) {
        const bool stored = m_legacyDefaults->value(key).toBool();
        m_defaults->setValue(key, stored);
        return stored;
    }
    return std::nullopt;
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
