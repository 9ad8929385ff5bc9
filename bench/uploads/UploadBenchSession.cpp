// Prepares a headless Kestrova for the upload bench: a session in the Secret
// Service, settings that skip the consent notice and update checks, and
// optionally one queued job for the given recording.
//   upload_bench_session <session-folder-with-recording_stereo.m4a | ->
#include "foundation/AppConfiguration.h"
#include "foundation/SessionStores.h"
#include "foundation/SettingsStore.h"
#include "model/PendingUploadStore.h"
#include "recording/RecordingSessionPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

using namespace kestrova;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const AppConfiguration configuration = AppConfiguration::load();
    // Stores a session under the configured keychain service whose access token expires a day from
    // now, before any other step.
    AuthSessionStore(KeychainStore(configuration.keychainService))
        .save(SessionTokens{QStringLiteral("bench-access"), QStringLiteral("bench-refresh"),
            QDateTime::currentDateTimeUtc().addDays(1), QStringLiteral("bench@example.test")});
    SettingsStore settingsStore(configuration);
    AppSettings settings = settingsStore.load();
    settings.hasAcceptedRecordingConsentNotice = true;
    settings.automaticallyCheckForUpdates = false;
    settingsStore.save(settings);
    // With no argument or "-", only the session and settings are written.
    if (argc < 2 || qstrcmp(argv[1], "-") == 0)
        return 0;

    const QString folder = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    // The job describes a three-hour recording that ended now: started 10800 s ago, stopped at
    // startedAt + 10800, with a duration of 10800 s.
    const QDateTime startedAt = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600);
    const auto paths = RecordingSessionPaths::forDirectory(folder, startedAt);
    QDir().mkpath(paths.artifactsDirectory);
    PendingUploadJob job;
    job.id = QUuid::createUuid();
    // Every path comes from the session layout under the given folder; the export is the stereo
    // file the folder is expected to hold.
    job.sessionDirectoryPath = paths.directory;
    job.exportFilePath = paths.stereoURL;
    job.audioDurationSeconds = 3 * 3600;
    job.startedAt = startedAt;
    job.stoppedAt = startedAt.addSecs(3 * 3600);
    job.stopReason = RecordingStopReason::manual;
    job.transcriptTextPath = paths.transcriptTextURL;
    job.transcriptJSONPath = paths.transcriptJSONURL;
    job.summaryTextPath = paths.summaryTextURL;
    job.noteTextPath = paths.noteTextURL;
    // Saves a list holding only this job, then prints the application-support directory the queue
    // was written to.
    PendingUploadStore(configuration.appSupportDirectory()).save({job});
    std::printf("%s\n", qPrintable(configuration.appSupportDirectory()));
    return 0;
}
