#include "detection/ProcessIdentity.h"

#include "foundation/RegularFile.h"

#include <QByteArrayView>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova {

namespace {

// Another process may control what is there (its root folder is its own), so
// its files are read as any file the app does not control: no waiting on a
// pipe, no following a last link, at most `limit` bytes.
std::optional<QByteArray> readSmallFile(const QByteArray& path, qsizetype limit, bool* missing = nullptr)
{
    RegularFileRead file = readRegularFile(QString::fromLocal8Bit(path), limit);
    if (missing)
        *missing = file.outcome == RegularFileRead::Outcome::missing;
    if (!file.isRead())
        return std::nullopt;
    return std::move(file.data);
}

// Field 22 of /proc/<pid>/stat: start time in clock ticks after boot. The
// command name (field 2) may hold spaces and parentheses, so fields are counted
// from its closing parenthesis.
std::optional<unsigned long long> startTimeFromStat(const QByteArray& stat)
{
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // fields[0] is field 3 (state); field 22 is fields[19].
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const unsigned long long value = fields[19].toULongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// Field 4 of /proc/<pid>/stat.
pid_t parentFromStat(const QByteArray& stat)
{
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toLong()) : 0;
}

bool isPlausibleFlatpakId(const QString& id)
{
    // Reverse-DNS with at least three parts, as Flatpak requires.
    return id.count(QLatin1Char('.')) >= 2 && !id.contains(QLatin1Char('/'));
}

} // namespace

ProcessIdentity::ProcessIdentity(QString procRoot)
    : m_procRoot(std::move(procRoot))
{
}

std::optional<QString> ProcessIdentity::flatpakIdFromInfo(const QByteArray& info)
{
    bool inApplication = false;
    for (const QByteArray& raw : info.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inApplication = line == "[Application]";
            continue;
        }
        if (inApplication && line.startsWith("name=")) {
            const QString id = QString::fromUtf8(line.mid(5)).trimmed();
            if (isPlausibleFlatpakId(id))
                return id;
        }
    }
    return std::nullopt;
}

std::optional<QString> ProcessIdentity::flatpakIdFromCgroup(const QByteArray& cgroup)
{
    static constexpr QByteArrayView marker("app-flatpak-");
    for (const QByteArray& line : cgroup.split('\n')) {
        const qsizetype at = line.lastIndexOf(marker.toByteArray());
        if (at < 0)
            continue;
        QByteArray unit = line.mid(at + marker.size());
        const qsizetype slash = unit.indexOf('/');
        if (slash >= 0)
            unit.truncate(slash);
        if (!unit.endsWith(".scope"))
            continue;
        unit.chop(6);
        // "<id>-<number>": the id itself may contain dashes, the number not.
        const qsizetype dash = unit.lastIndexOf('-');
        if (dash <= 0)
            continue;
        const QString id = QString::fromUtf8(unit.left(dash));
        if (isPlausibleFlatpakId(id))
            return id;
    }
    return std::nullopt;
}

std::optional<QString> ProcessIdentity::identityOf(pid_t pid) const
{
    if (auto id = flatpakIdOf(pid))
        return id;
    return executableNameOf(pid);
}

std::optional<QString> ProcessIdentity::flatpakIdOf(pid_t pid) const
{
    const QByteArray base = (m_procRoot + QLatin1Char('/') + QString::number(pid) + QLatin1Char('/')).toLocal8Bit();

    // Sandboxed: the sandbox's own description, reachable through the process's
    // root; failing that (root not ours to look into), the scope Flatpak puts
    // the application in.
    bool missing = false;
    if (const auto info = readSmallFile(base + "root/.flatpak-info", 16384, &missing)) {
        if (auto id = flatpakIdFromInfo(*info))
            return id;
    }
    // A root we may look into and no such file: not sandboxed. The scope is
    // read only when the root was closed to us.
    if (missing)
        return std::nullopt;
    if (const auto cgroup = readSmallFile(base + "cgroup", 4096)) {
        if (cgroup->contains("app-flatpak-")) {
            if (auto id = flatpakIdFromCgroup(*cgroup))
                return id;
        }
    }
    return std::nullopt;
}

std::optional<QString> ProcessIdentity::executableNameOf(pid_t pid) const
{
    const QByteArray base = (m_procRoot + QLatin1Char('/') + QString::number(pid) + QLatin1Char('/')).toLocal8Bit();
    char target[4096];
    const ssize_t length = ::readlink((base + "exe").constData(), target, sizeof target - 1);
    if (length <= 0)
        return std::nullopt;
    QByteArray path(target, length);
    if (path.endsWith(" (deleted)")) // replaced by an update while running
        path.chop(10);
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = slash >= 0 ? path.mid(slash + 1) : path;
    if (name.isEmpty())
        return std::nullopt;
    return QString::fromLocal8Bit(name);
}

QList<ProcessIdentity::RunningApplication> ProcessIdentity::runningApplications(uid_t uid, pid_t excludedPid,
    const std::function<bool(pid_t pid, pid_t parentPid)>& include) const
{
    struct Candidate {
        unsigned long long startTime;
        pid_t pid;
    };
    std::vector<Candidate> candidates;
    const QByteArray root = m_procRoot.toLocal8Bit();
    DIR* dir = ::opendir(root.constData());
    if (!dir)
        return {};
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == excludedPid)
            continue;
        const QByteArray base = root + '/' + entry->d_name;
        struct stat info{};
        if (::stat(base.constData(), &info) != 0 || info.st_uid != uid)
            continue;
        const auto stat = readSmallFile(base + "/stat", 1024);
        const auto startTime = stat ? startTimeFromStat(*stat) : std::nullopt;
        if (!startTime)
            continue;
        if (include && !include(pid_t(pid), parentFromStat(*stat)))
            continue;
        candidates.push_back({*startTime, pid_t(pid)});
    }
    ::closedir(dir);
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });

    QList<RunningApplication> running;
    QSet<QString> seen;
    for (const Candidate& candidate : candidates) {
        const auto identity = identityOf(candidate.pid);
        if (!identity || seen.contains(*identity))
            continue;
        seen.insert(*identity);
        running.append({candidate.pid, *identity});
    }
    return running;
}

} // namespace kestrova
