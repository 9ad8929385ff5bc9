#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace kestrova {

// Names applications by what a user would recognise and what a table can
// list: the Flatpak application id for a sandboxed process, else the file name
// of its executable. Reads a proc file system, /proc unless a test points
// elsewhere.
class ProcessIdentity {
public:
    explicit ProcessIdentity(QString procRoot = QStringLiteral("/proc"));

    // Nothing for processes we may not inspect (other users', kernel threads)
    // or that are gone.
    std::optional<QString> identityOf(pid_t pid) const;
    std::optional<QString> flatpakIdOf(pid_t pid) const;
    // The file name of the running executable, links resolved.
    std::optional<QString> executableNameOf(pid_t pid) const;

    struct RunningApplication {
        pid_t pid = 0;
        QString identity;
    };
    // The processes of `uid`, oldest first (ties by process id), each identity
    // once, where it first appears; the process `excludedPid` (our own) is left out.
    // `include`, when given, picks processes by id and parent id (tests keep
    // to their own children with it).
    QList<RunningApplication> runningApplications(uid_t uid, pid_t excludedPid,
        const std::function<bool(pid_t pid, pid_t parentPid)>& include = {}) const;

    // The Flatpak application id in the text of a ".flatpak-info" file.
    static std::optional<QString> flatpakIdFromInfo(const QByteArray& info);
    // The Flatpak application id in the text of a /proc/<pid>/cgroup file
    // ("app-flatpak-<id>-<number>.scope").
    static std::optional<QString> flatpakIdFromCgroup(const QByteArray& cgroup);

private:
    QString m_procRoot;
};

} // namespace kestrova
