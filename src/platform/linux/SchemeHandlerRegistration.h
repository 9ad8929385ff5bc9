#pragma once

#include <QString>
#include <QStringList>

namespace kestrova {

// Makes the desktop hand "<scheme>://" addresses to this executable: a desktop
// entry "<identifier>.desktop" in the user's applications folder with
// MimeType=x-scheme-handler/<scheme>; and Exec=<executable> %u, and, only when
// no other application is the scheme's default, a default in the user's
// mimeapps.list. Another application's default is never replaced.
class SchemeHandlerRegistration {
public:
    struct Result {
        bool entryWritten = false;  // the desktop entry was missing or pointed elsewhere
        bool madeDefault = false;   // our entry became the default in the user's mimeapps.list
        bool isDefault = false;     // our entry is the default now
        QString otherDefault;       // the desktop entry that stays the default instead
    };

    // Defaults: $XDG_DATA_HOME/applications, $XDG_CONFIG_HOME/mimeapps.list,
    // and the lists the mime-apps rules read after it (desktop-specific ones,
    // $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications, $XDG_DATA_DIRS/applications).
    SchemeHandlerRegistration(QString identifier, QString scheme, QString executablePath, QString displayName);

    // Writes what is missing and logs what it did or why it left things alone.
    // Never throws; a write failure is logged.
    Result ensureRegistered();

    QString desktopFileName() const { return m_identifier + QStringLiteral(".desktop"); }
    QString entryPath() const;
    QByteArray desktopEntry() const;

    // The desktop entries the text of a mimeapps.list names as defaults for
    // `mimeType` (its key compared without regard to case).
    static QStringList defaultsInList(const QByteArray& contents, const QString& mimeType);
    // `contents` with "<mimeType>=<desktopFile>;" in its defaults group, in
    // place of any entry for that type; other lines kept as they were.
    static QByteArray withDefault(const QByteArray& contents, const QString& mimeType, const QString& desktopFile);
    // Whether the text of a desktop entry starts `executablePath` with an
    // address and lists `mimeType`.
    static bool entryHandles(const QByteArray& entry, const QString& executablePath, const QString& mimeType);

    QString applicationsDirectory;
    QString userMimeAppsList;
    // Lists read (never written) to find an existing default, in precedence
    // order after the user's own; the first installed entry named wins.
    QStringList otherMimeAppsLists;
    // Folders searched for an installed desktop entry named by a list.
    QStringList applicationDirectories;

private:
    QString mimeType() const { return QStringLiteral("x-scheme-handler/") + m_scheme; }
    bool entryIsCurrent() const;
    QString currentDefault() const;
    bool isInstalled(const QString& desktopFile) const;

    QString m_identifier;
    QString m_scheme;
    QString m_executablePath;
    QString m_displayName;
};

} // namespace kestrova
