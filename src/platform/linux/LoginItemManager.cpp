/*
 * Turns launch at login on or off by writing or deleting a desktop entry in the autostart folder,
 * and reads that state back. setEnabled writes the whole entry atomically from desktopEntry, which
 * quotes the executable path through quotedExecArgument. status reads the file and treats an entry
 * switched off by Hidden or the GNOME key as not registered. The folder, executable and entry name
 * are fixed at construction; displayName is read each time setEnabled writes.
 */
#include "platform/linux/LoginItemManager.h"

#include "foundation/AppError.h"
#include "foundation/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace kestrova {

namespace {
const QString kDomain = QStringLiteral("LoginItemManager");

QString defaultAutostartDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

QString defaultEntryName()
{
    const QString name = QCoreApplication::applicationName();
    // The name is lower-cased, so an application named "Kestrova" gives the entry
    // kestrova.desktop.
    return name.isEmpty() ? QStringLiteral("kestrova") : name.toLower();
}

// Whether a desktop entry's main group turns it off: Hidden=true, or GNOME's
// own switch set to false.
bool isHidden(const QByteArray& contents)
{
    // Keys count only inside the [Desktop Entry] group; lines before any group header and keys of
    // later groups are skipped.
    bool inMainGroup = false;
    for (const QByteArray& rawLine : contents.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup)
            continue;
        const int equals = line.indexOf('=');
        // Lines with no '=' or with nothing before it, such as blanks and group-less text, carry
        // no key.
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        // Values are compared exactly after trimming, so "True" or "FALSE" does not switch the
        // entry off.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return true;
    }
    return false;
}
} // namespace

LoginItemManager::LoginItemManager()
    : LoginItemManager(defaultAutostartDirectory(), QCoreApplication::applicationFilePath(), defaultEntryName())
{
}

LoginItemManager::LoginItemManager(QString autostartDirectory, QString executablePath, QString entryName)
    : m_directory(std::move(autostartDirectory))
    , m_executablePath(std::move(executablePath))
    , m_entryName(std::move(entryName))
{
}

QString LoginItemManager::entryPath() const
{
    return m_directory + QLatin1Char('/') + m_entryName + QStringLiteral(".desktop");
}

QString LoginItemManager::quotedExecArgument(const QString& path)
{
    // Desktop-entry quoting: inside double quotes, escape " ` $ and backslash;
    // a literal % is written %% so it is not read as a field code.
    QString quoted;
    for (const QChar c : path) {
        // Example: the path /opt/a"b gets /opt/a\"b here, then the doubling below makes
        // /opt/a\\"b, quoted as "/opt/a\\"b"; 50% becomes 50%%.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    // The string value itself escapes backslashes once more.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray LoginItemManager::desktopEntry(const QString& executablePath, const QString& displayName)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + displayName + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + quotedExecArgument(executablePath) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

void LoginItemManager::setEnabled(bool enabled)
{
    const QString path = entryPath();
    if (enabled) {
        // A line break would end the Exec line early and start a new key in the entry.
        if (m_executablePath.contains(QLatin1Char('\n')) || m_executablePath.contains(QLatin1Char('\r')))
            throw AppError(kDomain, 3, QStringLiteral("Cannot start an executable whose path has a line break at login"));
        // mkpath also succeeds when the folder already exists.
        if (!QDir().mkpath(m_directory))
            throw AppError(kDomain, 1, QStringLiteral("Cannot create the autostart folder %1").arg(m_directory));
        // The entry is rewritten in full each time, with the current displayName.
        writeFileAtomically(path, desktopEntry(m_executablePath, displayName));
        return;
    }
    QFile entry(path);
    // A missing entry already means disabled, so removing nothing is not an error.
    if (entry.exists() && !entry.remove())
        throw AppError(kDomain, 2, QStringLiteral("Cannot remove the autostart entry %1: %2").arg(path, entry.errorString()));
}

LoginItemManager::Status LoginItemManager::status() const
{
    QFile entry(entryPath());
    if (!entry.exists())
        return Status::notRegistered;
    // An entry that exists but cannot be read gives notFound (3), which isEnabled treats as not
    // starting at login.
    if (!entry.open(QIODevice::ReadOnly))
        return Status::notFound;
    return isHidden(entry.readAll()) ? Status::notRegistered : Status::enabled;
}

} // namespace kestrova
