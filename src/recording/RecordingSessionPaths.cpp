/*
 * Builds the path set of one recording session and creates its folders. make reads the clock once
 * and names the folder after that moment's local time. It derives every file path through
 * forDirectory, then creates the session folder and its artifacts folder with
 * makePrivateDirectories. forDirectory alone creates nothing.
 */
#include "recording/RecordingSessionPaths.h"

#include "recording/PlatformErrors.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <sys/stat.h>

namespace kestrova {

namespace {
// This is plain concatenation with no cleaning; callers pass a cleaned absolute folder, which has
// no trailing slash unless it is the root.
QString join(const QString& dir, const char* name)
{
    return dir + QLatin1Char('/') + QLatin1String(name);
}
} // namespace

void RecordingSessionPaths::makePrivateDirectories(const QString& path)
{
    QString built;
    // Every ancestor is created and checked in turn: "/a/b" splits into "", "a", "b" and builds
    // "", "/a", "/a/b". Empty parts from a leading or doubled slash keep their separator but are
    // skipped.
    const QStringList parts = path.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0)
            built += QLatin1Char('/');
        built += parts[i];
        if (parts[i].isEmpty())
            continue;
        const QByteArray native = QFile::encodeName(built);
        // EEXIST is accepted, so only a folder made here is forced to 0700.
        if (::mkdir(native.constData(), 0700) == 0)
            ::chmod(native.constData(), 0700); // a umask that takes the owner's bits too
        else if (errno != EEXIST)
            throw posixError(errno, QStringLiteral("Cannot create folder %1").arg(built));
        // An existing entry may be a file. stat follows links and must find a directory, or
        // ENOTDIR is thrown.
        struct stat st {};
        if (::stat(native.constData(), &st) != 0)
            throw posixError(errno, QStringLiteral("Cannot create folder %1").arg(built));
        if (!S_ISDIR(st.st_mode))
            throw posixError(ENOTDIR, QStringLiteral("Cannot create folder %1").arg(built));
    }
}

QString RecordingSessionPaths::relativeDirectoryName(const QDateTime& startedAt, const QTimeZone& timeZone)
{
    const QDateTime local = startedAt.toTimeZone(timeZone);
    // A start at 13:05:09 UTC in a zone one hour ahead gives the time part "14-05-09"; near
    // midnight the day part follows the zone too.
    return local.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('/')
        + local.toString(QStringLiteral("HH-mm-ss"));
}

RecordingSessionPaths RecordingSessionPaths::forDirectory(const QString& sessionDirectory, const QDateTime& startedAt)
{
    RecordingSessionPaths p;
    // Relative input resolves against the working directory, and cleaning drops trailing slashes
    // and "." or ".." parts, so join gets a well-formed base.
    p.directory = QDir::cleanPath(QFileInfo(sessionDirectory).absoluteFilePath());
    p.artifactsDirectory = join(p.directory, "session_data");
    p.micCaptureURL = join(p.artifactsDirectory, "raw_mic_capture.wav");
    p.systemCaptureURL = join(p.artifactsDirectory, "raw_system_capture.wav");
    p.stereoCaptureURL = join(p.directory, "recording_stereo_capture.wav");
    p.micRawURL = join(p.artifactsDirectory, "raw_mic.m4a");
    p.systemRawURL = join(p.artifactsDirectory, "raw_system.m4a");
    p.stereoURL = join(p.directory, "recording_stereo.m4a");
    p.transcriptTextURL = join(p.artifactsDirectory, "transcript.txt");
    p.transcriptJSONURL = join(p.artifactsDirectory, "transcript.json");
    p.summaryTextURL = join(p.artifactsDirectory, "summary.txt");
    p.noteTextURL = join(p.directory, "session_note.txt");
    p.metadataURL = join(p.artifactsDirectory, "session.json");
    p.handoffMarkerURL = join(p.artifactsDirectory, ".awaiting_queue");
    p.startedAt = startedAt;
    return p;
}

RecordingSessionPaths RecordingSessionPaths::make(const QString& outputDirectory,
                                                  const std::shared_ptr<Clock>& clock,
                                                  const QTimeZone& timeZone)
{
    // One clock reading both names the folder and becomes startedAt, so the two agree.
    const QDateTime startedAt = clock->now();
    const QString base = QDir::cleanPath(QFileInfo(outputDirectory).absoluteFilePath());
    RecordingSessionPaths p = forDirectory(base + QLatin1Char('/') + relativeDirectoryName(startedAt, timeZone), startedAt);
    makePrivateDirectories(p.directory);
    makePrivateDirectories(p.artifactsDirectory);
    return p;
}

QString RecordingSessionPaths::sessionName() const
{
    // This is the last component of the cleaned directory, which is "HH-mm-ss" for a folder made
    // by make.
    return QFileInfo(directory).fileName();
}

} // namespace kestrova
