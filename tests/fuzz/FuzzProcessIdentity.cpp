// What another process controls of what the meeting-application scan reads
// in /proc: its sandbox description (its root is its own), its cgroup, and
// its stat line (its command name). Any bytes give an answer or none, never
// a read outside them, and a Flatpak id found is a plausible one.
#include "FuzzSupport.h"
#include "detection/ProcessIdentity.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

void write(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(data);
}

void requirePlausible(const std::optional<QString>& id)
{
    if (id)
        kestrova::fuzz::require(id->count(QLatin1Char('.')) >= 2 && !id->contains(QLatin1Char('/')),
                                "a Flatpak id is reverse-DNS without slashes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    requirePlausible(ProcessIdentity::flatpakIdFromInfo(input));
    requirePlausible(ProcessIdentity::flatpakIdFromCgroup(input));

    // One process whose every file holds the input, in a proc tree of our own.
    static QTemporaryDir proc;
    static const QString base = proc.filePath(QStringLiteral("4242"));
    static const bool made = QDir().mkpath(base + QStringLiteral("/root"));
    fuzz::require(made, "the fake proc tree exists");
    write(base + QStringLiteral("/stat"), input);
    write(base + QStringLiteral("/cgroup"), input);
    write(base + QStringLiteral("/root/.flatpak-info"), input);
    const ProcessIdentity identity(proc.path());
    requirePlausible(identity.flatpakIdOf(4242));
    for (const auto& running : identity.runningApplications(::getuid(), 0))
        fuzz::require(running.pid == 4242 && !running.identity.isEmpty(), "only the one process, named");
    return 0;
}
