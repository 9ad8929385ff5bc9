#pragma once

#include "foundation/AppConfiguration.h"
#include "foundation/AppSettings.h"
#include "foundation/IniSettingsFile.h"

#include <QSettings>
#include <memory>
#include <optional>

namespace kestrova {

// Keeps AppSettings in INI files: the primary domain named by settingsSuiteName
// in the XDG config folder, and the application's default settings file, where
// earlier versions kept them (the legacy domain, read but never written). Only
// the text of our own keys is ever read (IniSettingsFile), so no stored value,
// whatever its key, can construct anything; a value that is not plain text takes
// the legacy value or the default.
class SettingsStore {
public:
    // No primary: opens the domain named settingsSuiteName (the default domain
    // when that name cannot be used). No legacy: the default domain. Only the
    // files the QSettings name are used, never the objects.
    explicit SettingsStore(AppConfiguration configuration, std::shared_ptr<QSettings> defaults = nullptr,
                           std::shared_ptr<QSettings> legacyDefaults = nullptr,
                           QString temporaryDirectory = QString());
    virtual ~SettingsStore() = default;

    AppSettings load();
    virtual void save(const AppSettings& settings);

    // "<name>.ini" in the XDG config folder; nothing for a name that is not a
    // plain file name.
    static std::shared_ptr<QSettings> openDomain(const QString& name);
    // The application's default settings file, named by the bundle identifier.
    static std::shared_ptr<QSettings> standardDomain(const AppConfiguration& configuration);

    // Folder rule: a folder equal to or inside the temporary folder or the
    // application-support folder is not used.
    bool shouldMigrateOutputDirectory(const QString& standardizedPath) const;

    const AppConfiguration& configuration() const { return m_configuration; }
    const QString& defaultsPath() const { return m_primary.path(); }
    const QString& legacyDefaultsPath() const { return m_legacy.path(); }

private:
    std::optional<QString> value(const QString& key);
    std::optional<double> valueDouble(const QString& key);
    std::optional<bool> valueBool(const QString& key);
    QString normalizedOutputDirectoryPath(const QString& storedPath);

    AppConfiguration m_configuration;
    IniSettingsFile m_primary;
    IniSettingsFile m_legacy;
    QString m_temporaryDirectory;
};

} // namespace kestrova
