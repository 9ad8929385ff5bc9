#pragma once

#include <QString>

namespace kestrova {

// Launch at login through the desktop's autostart folder: an entry
// "<autostart>/<entryName>.desktop" that starts the installed executable.
class LoginItemManager {
public:
    // Same values as the login-item status the model stores: only `enabled` (1)
    // means the application starts at login.
    enum class Status { notRegistered = 0, enabled = 1, notFound = 3 };

    // Defaults: $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), the
    // running executable, and the application's name for the entry.
    LoginItemManager();
    LoginItemManager(QString autostartDirectory, QString executablePath, QString entryName);

    // Writes or removes the entry. Throws AppError (domain "LoginItemManager")
    // when the folder or file cannot be written or removed.
    void setEnabled(bool enabled);
    Status status() const;
    bool isEnabled() const { return status() == Status::enabled; }

    QString entryPath() const;
    // The entry's text for `executablePath`, with the path quoted as the
    // desktop-entry format asks so spaces or quotes in it cannot split it.
    static QByteArray desktopEntry(const QString& executablePath, const QString& displayName);
    static QString quotedExecArgument(const QString& path);

    QString displayName = QStringLiteral("Kestrova");

private:
    QString m_directory;
    QString m_executablePath;
    QString m_entryName;
};

} // namespace kestrova
