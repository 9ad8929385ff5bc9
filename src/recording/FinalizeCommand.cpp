/*
 * Runs the "finalize" command, which finishes a recording session whose capture tracks are still
 * in its folder. Arguments are parsed into Options, the paths come from RecordingSessionPaths, and
 * the start time comes from the folder names. Each track present is inspected only to report what
 * will be recovered. A missing track is replaced with silence before RecordingFinalizer runs. On
 * failure the silence file created here is removed and the tracks still present are listed. Exits
 * with 0 when done, 1 on failure and 2 on bad usage.
 */
#include "recording/FinalizeCommand.h"

#include "foundation/AppError.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/SessionRecovery.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/TrackRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <optional>

namespace kestrova {

namespace {
constexpr int failureExitCode = 1;
constexpr int usageExitCode = 2;

QString usage()
{
    return QStringLiteral(
        "Usage: kestrova finalize <session-folder> [--reason manual|maximumDurationReached|captureInterrupted] "
        "[--keep-source-files]\n"
        "Finishes a recording whose capture tracks are still in its session folder.\n");
}

struct Options {
    QString folder;
    // The reason used when no --reason is given.
    RecordingStopReason reason = RecordingStopReason::captureInterrupted;
    bool keepSourceFiles = false;
};

// Options may come in any order. The first argument not starting with "--" is the folder, and a
// second one is an error. Any other "--" argument is refused.
std::optional<Options> parse(const QStringList& args, QString& error)
{
    Options options;
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--keep-source-files")) {
            options.keepSourceFiles = true;
        } else if (arg == QLatin1String("--reason") || arg.startsWith(QLatin1String("--reason="))) {
            QString value;
            // Only the "--reason=value" form contains '='; section takes everything after the
            // first '=', so further '=' signs stay in the value.
            if (arg.contains(QLatin1Char('='))) {
                value = arg.section(QLatin1Char('='), 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken as the value even if it starts with "--": "--reason
                // --keep-source-files" looks up "--keep-source-files" as a reason name.
                value = args[++i];
            } else {
                error = QStringLiteral("--reason needs a value");
                return std::nullopt;
            }
            const auto reason = recordingStopReasonFromName(value);
            if (!reason) {
                error = QStringLiteral("Unknown stop reason \"%1\"").arg(value);
                return std::nullopt;
            }
            options.reason = *reason;
        } else if (arg.startsWith(QLatin1String("--"))) {
            error = QStringLiteral("Unknown option %1").arg(arg);
            return std::nullopt;
        } else if (options.folder.isEmpty()) {
            options.folder = arg;
        } else {
            error = QStringLiteral("Only one session folder can be finalised at a time");
            return std::nullopt;
        }
    }
    if (options.folder.isEmpty()) {
        error = QStringLiteral("No session folder given");
        return std::nullopt;
    }
    return options;
}

// The start time the folder names record ("yyyy-MM-dd/HH-mm-ss", local time);
// for a folder named otherwise, when its first track was created.
QDateTime startTimeOf(const QString& directory, const RecordingSessionPaths& probe)
{
    const QFileInfo info(directory);
    // The parent folder's name and the folder's own name are joined with a space to match the
    // pattern. With no time zone given the result is local time, converted to UTC on return.
    const QDateTime named = QDateTime::fromString(info.dir().dirName() + QLatin1Char(' ') + info.fileName(),
                                                  QStringLiteral("yyyy-MM-dd HH-mm-ss"));
    if (named.isValid())
        return named.toUTC();
    QDateTime earliest;
    // With no track present, or none with a valid time, an invalid QDateTime is returned; the
    // caller has already made sure at least one track exists.
    for (const QString& track : {probe.micCaptureURL, probe.systemCaptureURL}) {
        const QFileInfo trackInfo(track);
        if (!trackInfo.exists())
            continue;
        QDateTime created = trackInfo.birthTime();
        if (!created.isValid())
            created = trackInfo.lastModified();
        if (!earliest.isValid() || created < earliest)
            earliest = created;
    }
    return earliest.toUTC();
}
} // namespace

int runFinalizeCommand(const QStringList& args)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    return runFinalizeCommand(args, out, err);
}

int runFinalizeCommand(const QStringList& args, QTextStream& out, QTextStream& err)
{
    // A help flag anywhere wins over every other argument, even invalid ones, and is printed to
    // `out` with exit code 0.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        out << usage();
        return 0;
    }
    QString error;
    const std::optional<Options> options = parse(args, error);
    if (!options) {
        err << "kestrova finalize: " << error << "\n" << usage();
        return usageExitCode;
    }

    const QFileInfo folder(options->folder);
    if (!folder.isDir()) {
        err << "kestrova finalize: " << options->folder << " is not a folder\n";
        return failureExitCode;
    }
    RecordingSessionPaths session = RecordingSessionPaths::forDirectory(folder.absoluteFilePath(), {});
    const bool hasMic = QFileInfo(session.micCaptureURL).isFile();
    const bool hasSystem = QFileInfo(session.systemCaptureURL).isFile();
    // At least one of the two capture tracks must exist as a file for the folder to count as a
    // session.
    if (!hasMic && !hasSystem) {
        err << "kestrova finalize: " << session.directory
            << " is not a recording session with capture tracks (no session_data/raw_mic_capture.wav or "
               "session_data/raw_system_capture.wav)\n";
        return failureExitCode;
    }
    session.startedAt = startTimeOf(session.directory, session);

    const qint64 rate = RecordingFinalizer::trackSampleRate;
    QString createdSilence;
    try {
        // Whatever the last header update missed is still in the files; the
        // finalizer reads it without changing the tracks.
        for (const QString& track : {session.micCaptureURL, session.systemCaptureURL}) {
            if (!QFileInfo(track).isFile())
                continue;
            // A track that inspectCaptureTrack cannot read produces no messages here; reading it
            // is left to the finalizer.
            const std::optional<CaptureTrackLayout> layout = inspectCaptureTrack(track);
            if (layout && layout->recoveredFrames() > 0)
                out << "Recovered audio past the last header update in " << track << "\n";
            if (layout && layout->sampleRate != rate)
                out << "Sample-rate field of " << track << " reads " << layout->sampleRate << " Hz; read at " << rate
                    << " Hz, the rate the app records at\n";
        }
        // A session that lost one track still yields the other, against silence.
        if (!hasMic || !hasSystem) {
            // Exactly one track is missing here, since a folder with neither was already refused
            // above.
            const QString missing = hasMic ? session.systemCaptureURL : session.micCaptureURL;
            SessionRecovery::createSilentStandIn(session, missing);
            // Recorded so the failure path below removes only the file this command created.
            createdSilence = missing;
            out << "Missing track replaced with silence: " << missing << "\n";
        }
        const LocalRecordingResult result =
            RecordingFinalizer().finalize(session, options->reason, options->keepSourceFiles);
        // Finished by hand: the files are the user's to take on, and a later
        // start of the application does not queue them.
        SessionRecovery::clearHandoffMarker(result.sessionDirectory);
        out << "Finalized session " << result.sessionDirectory << "\n";
        out << "Recording: " << result.stereoURL << "\n";
        if (QFileInfo::exists(result.micRawURL))
            out << "Microphone: " << result.micRawURL << "\n";
        if (QFileInfo::exists(result.systemRawURL))
            out << "System audio: " << result.systemRawURL << "\n";
        out << "Metadata: " << result.metadataURL << "\n";
        out << "Duration: " << QString::asprintf("%.3f", result.durationSeconds) << " s\n";
        return 0;
    } catch (const AppError& e) {
        // An AppError reports its message() and any other std::exception its what(); both fall
        // through to the clean-up below.
        err << "kestrova finalize: " << e.message() << "\n";
    } catch (const std::exception& e) {
        err << "kestrova finalize: " << e.what() << "\n";
    }
    // Leave the folder as it was found, apart from partial encodes.
    if (!createdSilence.isEmpty())
        QFile::remove(createdSilence);
    // Lists each capture track still present after the failure, so the user knows the audio is
    // kept.
    for (const QString& track : {session.micCaptureURL, session.systemCaptureURL}) {
        if (QFileInfo(track).isFile())
            err << "kestrova finalize: kept " << track << "\n";
    }
    return failureExitCode;
}

} // namespace kestrova
