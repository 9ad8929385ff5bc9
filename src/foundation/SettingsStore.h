#pragma once

#include "foundation/AppConfiguration.h"
#include "foundation/AppSettings.h"

#include <QSettings>
#include <memory>
#include <optional>

namespace kestrova {

// Keeps AppSettings in INI files: the primary domain named by settingsSuiteName
// in the XDG config folder, and the application's default settings file, where
// earlier versions kept them (the legacy domain, read but never written).
class SettingsStore {
public:
    // No primary: opens the domain named settingsSuiteName (the default domain
    // when that name cannot be used). No legacy: the default domain.
    explicit SettingsStore(AppConfiguration configuration, std::shared_ptr<QSettings> defaults = nullptr,
                           std::shared_ptr<QSettings> legacyDefaults = nullptr,
                           QString temporaryDirectory = QString());

    AppSettings load();
    void save(const AppSettings& settings);

    // "<name>.ini" in the XDG config folder; nothing for a name that is not a
    // plain file name.
    static std::shared_ptr<QSettings> openDomain(const QString& name);
    // The application's default settings file, named by the bundle identifier.
    static std::shared_ptr<QSettings> standardDomain(const AppConfiguration& configuration);

    // Folder rule: a folder equal to or inside the temporary folder or the
    // application-support folder is not used.
    bool shouldMigrateOutputDirectory(const QString& standardizedPath) const;

    const AppConfiguration& configuration() const { return m_configuration; }
    QSettings& defaults() const { return *m_defaults; }
    QSettings& legacyDefaults() const { return *m_legacyDefaults; }

private:
    std::optional<QString> value(const QString& key);
    std::optional<double> valueDouble(const QString& key);
    std::optional<bool> valueBool(const QString& key);
    QString normalizedOutputDirectoryPath(const QString& storedPath);

    AppConfiguration m_configuration;
    std::shared_ptr<QSettings> m_defaults;
    std::shared_ptr<QSettings> m_legacyDefaults;
    QString m_temporaryDirectory;
};

} // namespace kestrova
