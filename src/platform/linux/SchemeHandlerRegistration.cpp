/*
 * Registers the program as the handler for one URL scheme on freedesktop desktops.
 * ensureRegistered first writes a desktop entry into the user's applications folder, unless the
 * entry already there runs the same executable with %u and lists mimeType(). It then searches the
 * mime-apps lists in lookup order for the current default. Another installed default is left in
 * place; when there is none, the user's mimeapps.list gets a Default Applications line for this
 * entry. The static list helpers work on bytes alone and touch no files.
 */
#include "platform/linux/SchemeHandlerRegistration.h"

#include "foundation/AppError.h"
#include "foundation/AppLogger.h"
#include "foundation/AtomicFile.h"
#include "platform/linux/LoginItemManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <sys/stat.h>

namespace kestrova {

namespace {

// Lines are compared after trimming, so surrounding spaces are allowed, but a header in different
// case does not match.
const QByteArray kDefaultsGroup = "[Default Applications]";
// Larger lists and entries are not the user's hand-written ones.
constexpr qint64 maximumListBytes = 4 * 1024 * 1024;

// The XDG base-directory fallbacks apply when the variable is unset or empty.
QString dataHome()
{
    const QString value = qEnvironmentVariable("XDG_DATA_HOME");
    return value.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : value;
}

QString configHome()
{
    const QString value = qEnvironmentVariable("XDG_CONFIG_HOME");
    return value.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : value;
}

// Empty segments, such as one left by a trailing colon, are dropped. A variable that yields none
// falls back, so an unset XDG_DATA_DIRS gives /usr/local/share and /usr/share.
QStringList dirsFrom(const char* variable, const QString& fallback)
{
    QStringList dirs = qEnvironmentVariable(variable).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dirs.isEmpty())
        dirs = fallback.split(QLatin1Char(':'));
    return dirs;
}

// Names are lower-cased because desktop-specific lists use lower-case names;
// XDG_CURRENT_DESKTOP=KDE leads to kde-mimeapps.list.
QStringList desktopNames()
{
    QStringList names;
    for (const QString& name : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        names << name.toLower();
    return names;
}

// MIME types (and so their keys) are compared without regard to case.
bool isKeyFor(const QByteArray& line, int equals, const QString& mimeType)
{
    return QString::fromUtf8(line.left(equals).trimmed()).compare(mimeType, Qt::CaseInsensitive) == 0;
}

// The desktop entries the mimeapps.list at `path` names as defaults for `mimeType`.
QStringList defaultsIn(const QString& path, const QString& mimeType)
{
    QFile file(path);
    // A missing or unreadable list names no defaults, so the search moves on to the next list.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return SchemeHandlerRegistration::defaultsInList(file.read(maximumListBytes), mimeType);
}

} // namespace

// Returns the entries of the first matching key found in any [Default Applications] group. Keys in
// other groups, and lines with nothing before '=', are skipped.
QStringList SchemeHandlerRegistration::defaultsInList(const QByteArray& contents, const QString& mimeType)
{
    bool inDefaults = false;
    for (const QByteArray& raw : contents.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inDefaults = line == kDefaultsGroup;
            continue;
        }
        const int equals = line.indexOf('=');
        if (!inDefaults || equals <= 0 || !isKeyFor(line, equals, mimeType))
            continue;
        QStringList entries;
        // Empty items are dropped, so "a.desktop;;b.desktop;" gives a.desktop and b.desktop.
        for (const QByteArray& entry : line.mid(equals + 1).split(';')) {
            if (!entry.trimmed().isEmpty())
                entries << QString::fromUtf8(entry.trimmed());
        }
        return entries;
    }
    return {};
}

// Makes the first [Default Applications] group name desktopFile as the only default for mimeType
// and keeps every other line.
QByteArray SchemeHandlerRegistration::withDefault(const QByteArray& contents, const QString& mimeType,
                                                  const QString& desktopFile)
{
    const QByteArray entry = mimeType.toUtf8() + '=' + desktopFile.toUtf8() + ';';
    QList<QByteArray> lines = contents.split('\n');
    // Dropping the empty piece after a final newline stops the newline added at the end from
    // doubling it.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    int group = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].trimmed() == kDefaultsGroup) {
            group = i;
            break;
        }
    }
    if (group < 0) {
        // A blank line separates the new group from existing text; in an empty file the group goes
        // at the top.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines << QByteArray();
        lines << kDefaultsGroup << entry;
    } else {
        int end = group + 1;
        bool replaced = false;
        // The loop does not stop at the first match, so every duplicate key in the group is set to
        // the same entry.
        for (; end < lines.size() && !lines[end].trimmed().startsWith('['); ++end) {
            const int equals = lines[end].indexOf('=');
            if (equals > 0 && isKeyFor(lines[end], equals, mimeType)) {
                lines[end] = entry;
                replaced = true;
            }
        }
        if (!replaced) {
            int at = end;
            // The new line goes after the group's last non-blank line, so blank separators stay
            // before the next group. With [Default Applications], a=b;, an empty line and [Other],
            // end is 3, at steps back to 2, and the entry follows a=b;.
            while (at > group + 1 && lines[at - 1].trimmed().isEmpty())
                --at;
            lines.insert(at, entry);
        }
    }
    // The result always ends in exactly one newline.
    return lines.join('\n') + '\n';
}

namespace {

// The executable an Exec line starts (the first argument, quotes undone).
QString execProgram(const QByteArray& execValue)
{
    // Doubled backslashes from the string escaping of desktop files are undone first.
    QString value = QString::fromUtf8(execValue).trimmed();
    value.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    if (!value.startsWith(QLatin1Char('"')))
        return value.section(QLatin1Char(' '), 0, 0);
    QString program;
    for (int i = 1; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // Inside quotes, a backslash keeps the next character as it is; the program ends at the
        // first unescaped quote or at the end of the value.
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            program += value.at(++i);
            continue;
        }
        if (c == QLatin1Char('"'))
            break;
        program += c;
    }
    // In the program name, %% stands for a single percent sign.
    program.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return program;
}

// A path of plain characters is written bare: xdg-open (xdg-utils 1.1) takes the
// first word of Exec literally and cannot start a quoted program. Anything else
// is quoted as the desktop-entry format asks.
QString execArgument(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    // For example, /opt/app/bin/app stays bare, while a path that contains a space goes through
    // quotedExecArgument.
    return plain.match(path).hasMatch() ? path : LoginItemManager::quotedExecArgument(path);
}

} // namespace

// The scheme is lower-cased, and every path below is taken from the environment once, at
// construction.
SchemeHandlerRegistration::SchemeHandlerRegistration(QString identifier, QString scheme, QString executablePath,
    QString displayName)
    : m_identifier(std::move(identifier))
    , m_scheme(std::move(scheme).toLower())
    , m_executablePath(std::move(executablePath))
    , m_displayName(std::move(displayName))
{
    applicationsDirectory = dataHome() + QStringLiteral("/applications");
    userMimeAppsList = configHome() + QStringLiteral("/mimeapps.list");
    const QStringList desktops = desktopNames();
    const QStringList configDirs = dirsFrom("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    const QStringList dataDirs = dirsFrom("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
    // The mime-apps lookup order; desktop-specific lists come before plain ones.
    QStringList lists;
    for (const QString& desktop : desktops)
        lists << configHome() + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list");
    lists << userMimeAppsList;
    for (const QString& dir : configDirs) {
        for (const QString& desktop : desktops)
            lists << dir + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list");
        lists << dir + QStringLiteral("/mimeapps.list");
    }
    for (const QString& dir : QStringList{dataHome()} + dataDirs) {
        for (const QString& desktop : desktops)
            lists << dir + QStringLiteral("/applications/") + desktop + QStringLiteral("-mimeapps.list");
        lists << dir + QStringLiteral("/applications/mimeapps.list");
    }
    // removeAll drops every copy of the user's list from the others, because currentDefault reads
    // it first and ensureRegistered writes it.
    lists.removeAll(userMimeAppsList);
    otherMimeAppsLists = lists;
    // Installed desktop entries are searched in the user's applications folder first, then in each
    // data folder's.
    applicationDirectories << applicationsDirectory;
    for (const QString& dir : dataDirs)
        applicationDirectories << dir + QStringLiteral("/applications");
}

QString SchemeHandlerRegistration::entryPath() const
{
    return applicationsDirectory + QLatin1Char('/') + desktopFileName();
}

QByteArray SchemeHandlerRegistration::desktopEntry() const
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + m_displayName + QLatin1Char('\n');
    text += QStringLiteral("Comment=Records calls and meetings\n");
    // %u passes a single URL, and entryHandles requires it.
    text += QStringLiteral("Exec=") + execArgument(m_executablePath) + QStringLiteral(" %u\n");
    text += QStringLiteral("Icon=") + m_identifier + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("Categories=AudioVideo;Audio;\n");
    text += QStringLiteral("MimeType=") + mimeType() + QStringLiteral(";\n");
    return text.toUtf8();
}

// A missing or unreadable entry counts as out of date and is rewritten.
bool SchemeHandlerRegistration::entryIsCurrent() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return entryHandles(file.read(maximumListBytes), m_executablePath, mimeType());
}

// Only keys in [Desktop Entry] count, and when Exec or MimeType appears twice the later one
// decides.
bool SchemeHandlerRegistration::entryHandles(const QByteArray& entry, const QString& executablePath, const QString& mimeType)
{
    bool inMain = false, execMatches = false, handlesScheme = false;
    for (const QByteArray& raw : entry.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        const int equals = line.indexOf('=');
        if (!inMain || equals <= 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1);
        // Exec matches only when the unquoted program equals the path exactly and %u appears
        // somewhere in the value.
        if (key == "Exec")
            execMatches = execProgram(value) == executablePath && value.contains("%u");
        else if (key == "MimeType")
            handlesScheme = QString::fromUtf8(value).split(QLatin1Char(';')).contains(mimeType, Qt::CaseInsensitive);
    }
    return execMatches && handlesScheme;
}

bool SchemeHandlerRegistration::isInstalled(const QString& desktopFile) const
{
    // Desktop file ids map "-" subfolders too, but installed handlers sit at the top level.
    for (const QString& dir : applicationDirectories) {
        // Only the top level of each folder is checked.
        if (QFile::exists(dir + QLatin1Char('/') + desktopFile))
            return true;
    }
    return false;
}

QString SchemeHandlerRegistration::currentDefault() const
{
    // The user's list comes first, then the others in lookup order. The first entry that is this
    // program's own or is installed wins; entries naming uninstalled files are skipped.
    for (const QString& list : QStringList{userMimeAppsList} + otherMimeAppsLists) {
        for (const QString& entry : defaultsIn(list, mimeType())) {
            if (entry == desktopFileName() || isInstalled(entry))
                return entry;
        }
    }
    return {};
}

SchemeHandlerRegistration::Result SchemeHandlerRegistration::ensureRegistered()
{
    const AppLogger::Category category = AppLogger::Category::Lifecycle;
    Result result;
    // A line break in the path would split the Exec line of the written entry.
    if (m_executablePath.contains(QLatin1Char('\n')) || m_executablePath.contains(QLatin1Char('\r'))) {
        AppLogger::warn(category, QStringLiteral("Cannot register the %1:// handler for an executable whose path has a line break.")
                                      .arg(m_scheme));
        return result;
    }
    try {
        // The entry is written only when it is missing or stale, so later starts leave an
        // up-to-date file untouched.
        if (!entryIsCurrent()) {
            if (!QDir().mkpath(applicationsDirectory))
                throw AppError(QStringLiteral("SchemeHandlerRegistration"), 1,
                    QStringLiteral("Cannot create the folder ") + applicationsDirectory);
            writeFileAtomically(entryPath(), desktopEntry());
            result.entryWritten = true;
            AppLogger::info(category, QStringLiteral("Wrote the %1:// handler entry %2 for %3.")
                                          .arg(m_scheme, entryPath(), m_executablePath));
        }
        // The default is checked whether or not the entry was just written.
        const QString current = currentDefault();
        if (current == desktopFileName()) {
            result.isDefault = true;
            return result;
        }
        // An installed other default is never overwritten; the result carries its name.
        if (!current.isEmpty()) {
            result.otherDefault = current;
            AppLogger::warn(category,
                QStringLiteral("Another application (%1) is the default handler for %2:// addresses; leaving it in place. "
                               "Sign-in callbacks go to it until the user makes %3 the default.")
                    .arg(current, m_scheme, desktopFileName()));
            return result;
        }
        // A list kept elsewhere and linked here (a dotfile manager's) is
        // written where it lives, with its mode: replacing the link with a
        // file would cut it off from its copy.
        QString target = userMimeAppsList;
        const QFileInfo linkInfo(userMimeAppsList);
        if (linkInfo.isSymLink())
            target = linkInfo.exists() ? linkInfo.canonicalFilePath() : linkInfo.symLinkTarget();
        QByteArray contents;
        // A new file gets 0600; an existing one keeps its permission bits.
        mode_t mode = 0600;
        QFile existing(target);
        if (existing.exists()) {
            if (!existing.open(QIODevice::ReadOnly))
                throw AppError(QStringLiteral("SchemeHandlerRegistration"), 2,
                    QStringLiteral("Cannot read ") + userMimeAppsList);
            // One byte over the limit is read, so a file of exactly maximumListBytes passes and
            // anything larger is caught.
            contents = existing.read(maximumListBytes + 1);
            existing.close();
            // Rewriting a part would lose the rest.
            if (contents.size() > maximumListBytes)
                throw AppError(QStringLiteral("SchemeHandlerRegistration"), 2,
                    QStringLiteral("Cannot read ") + userMimeAppsList + QStringLiteral(": too large"));
            struct stat info{};
            if (::stat(QFile::encodeName(target).constData(), &info) == 0)
                mode = info.st_mode & 07777;
        }
        // The destination's folder, perhaps that of a dangling link, may not exist yet.
        QDir().mkpath(QFileInfo(target).absolutePath());
        writeFileAtomically(target, withDefault(contents, mimeType(), desktopFileName()), mode);
        // isDefault is set as well, because the write just made this entry the default.
        result.madeDefault = result.isDefault = true;
        AppLogger::info(category, QStringLiteral("Made %1 the default handler for %2:// addresses in %3.")
                                      .arg(desktopFileName(), m_scheme, userMimeAppsList));
    } catch (const AppError& error) {
        AppLogger::error(category, QStringLiteral("Cannot register the %1:// handler: ").arg(m_scheme) + error.description());
    }
    return result;
}

} // namespace kestrova
