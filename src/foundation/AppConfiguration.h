#pragma once

#include "foundation/AppError.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace kestrova {

// A present but malformed value in the information dictionary (a URL the parser
// rejects, a file that is not a JSON object). A defect of the installation.
class AppConfigurationError : public AppError {
public:
    explicit AppConfigurationError(QString message)
        : AppError(QStringLiteral("AppConfiguration"), 1, std::move(message))
    {
    }
};

// Everything the application takes from its information dictionary. Loaded
// once at launch, copied by value, never changed while the process runs.
struct AppConfiguration {
    QString appDisplayName;
    QString bundleIdentifier;
    QString appVersion;
    QUrl supabaseURL;
    QString supabaseAnonKey;
    QUrl backendBaseURL;
    QUrl webBaseURL;
    QUrl updatesManifestURL; // derived from webBaseURL
    QUrl authCallbackURL;
    QString supportEmailAddress;
    QString keychainService;
    QString settingsSuiteName;
    QString appSupportSubdirectory;
    QString outputDirectoryName;

    // Every stored field except updatesManifestURL, which is derived here so
    // each construction path yields the same manifest address.
    AppConfiguration(QString appDisplayName, QString bundleIdentifier, QString appVersion, QUrl supabaseURL,
                     QString supabaseAnonKey, QUrl backendBaseURL, QUrl webBaseURL, QUrl authCallbackURL,
                     QString supportEmailAddress, QString keychainService, QString settingsSuiteName,
                     QString appSupportSubdirectory, QString outputDirectoryName);

    // Reads the installed dictionary (see infoDictionaryPath) and, when
    // KESTROVA_INFO_FILE names one, overlays that file's keys. A missing file is
    // an empty dictionary. A malformed value stops the process with a message.
    static AppConfiguration load();
    // The same rules over an in-memory dictionary; throws AppConfigurationError
    // for a present but malformed URL.
    static AppConfiguration fromDictionary(const QVariantMap& dictionary);

    // "Info.json" next to the running executable.
    static QString infoDictionaryPath();
    // The merged dictionary load() uses; throws AppConfigurationError for a file
    // that exists but is not a JSON object.
    static QVariantMap readInfoDictionary();
    static QVariantMap readDictionaryFile(const QString& path);

    // First per-user data folder ($XDG_DATA_HOME, else ~/.local/share; the home
    // folder when neither is known) plus appSupportSubdirectory. Not created here.
    QString appSupportDirectory() const;
    // The user's documents folder (XDG), else the home folder, plus outputDirectoryName.
    QString defaultOutputDirectory() const;

    bool operator==(const AppConfiguration&) const = default;
};

} // namespace kestrova
