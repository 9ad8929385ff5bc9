/*
 * Checks how a recording session is laid out on disk and how it is finished. RecordingSessionPaths
 * turns a clock reading and a time zone into a dated folder with fixed file names.
 * RecordingFinalizer merges the mic and system captures into one stereo AAC file, optionally keeps
 * per-track encodes, deletes the captures and writes JSON metadata. The FinalizerTest fixture
 * makes a session under a temporary folder in SetUp, and writeTracks writes two mono tone captures
 * before each finalize; looped cases remove the outputs they expect to recreate. A ManualClock
 * fixes start and stop times, so folder names, metadata timestamps and logged durations are exact.
 */
#include "AacProbe.h"
#include "common/LogRecorder.h"
#include "RecordingTestSupport.h"

#include "foundation/AppError.h"
#include "foundation/Clock.h"
#include "foundation/DateFormatting.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrova;

namespace {

// 2025-01-31 13:05:09 UTC.
const QDateTime start = QDateTime(QDate(2025, 1, 31), QTime(13, 5, 9), Qt::UTC);

// The session folder is the output folder, then a date folder, then a time-of-day folder taken
// from the clock. Most working files sit under session_data; only the stereo capture, the stereo
// encode and the note sit at the session folder's top level.
TEST(RecordingSessionPaths, LayoutUnderTheOutputFolder)
{
    QTemporaryDir dir;
    auto clock = std::make_shared<ManualClock>(start);
    // make also creates the artifacts folder, which the isDir check below relies on.
    const RecordingSessionPaths p = RecordingSessionPaths::make(dir.path(), clock, QTimeZone::utc());
    const QString d = dir.path() + "/2025-01-31/13-05-09";
    const QString a = d + "/session_data";
    const std::pair<QString, QString> expected[] = {
        {p.directory, d},
        {p.artifactsDirectory, a},
        {p.micCaptureURL, a + "/raw_mic_capture.wav"},
        {p.systemCaptureURL, a + "/raw_system_capture.wav"},
        {p.stereoCaptureURL, d + "/recording_stereo_capture.wav"},
        {p.micRawURL, a + "/raw_mic.m4a"},
        {p.systemRawURL, a + "/raw_system.m4a"},
        {p.stereoURL, d + "/recording_stereo.m4a"},
        {p.transcriptTextURL, a + "/transcript.txt"},
        {p.transcriptJSONURL, a + "/transcript.json"},
        {p.summaryTextURL, a + "/summary.txt"},
        {p.noteTextURL, d + "/session_note.txt"},
        {p.metadataURL, a + "/session.json"},
    };
    for (const auto& [actual, wanted] : expected)
        EXPECT_EQ(actual, wanted);
    EXPECT_EQ(p.startedAt, start);
    // The session name is the time-of-day folder, the last component of the directory.
    EXPECT_EQ(p.sessionName(), "13-05-09");
    EXPECT_TRUE(QFileInfo(a).isDir());
    // The same second again shares the folder; that is not an error.
    EXPECT_EQ(RecordingSessionPaths::make(dir.path(), clock, QTimeZone::utc()), p);
}

// relativeDirectoryName converts the UTC instant into the given zone before formatting, so the
// date part can differ from the UTC date. In Paris in winter (UTC+1), 23:30 UTC becomes 00:30 the
// next day. In New York (UTC-5), 03:00:05 UTC becomes 22:00:05 the day before. In Paris in summer
// (UTC+2), 12:00 becomes 14:00.
TEST(RecordingSessionPaths, FolderNamesFollowLocalTime)
{
    struct Case {
        QDateTime utc;
        QByteArray zone;
        const char* folder;
    } cases[] = {
        // 00:30 local is already the next day while UTC is on the previous one.
        {QDateTime(QDate(2025, 1, 30), QTime(23, 30, 0), Qt::UTC), "Europe/Paris", "2025-01-31/00-30-00"},
        {QDateTime(QDate(2025, 1, 31), QTime(3, 0, 5), Qt::UTC), "America/New_York", "2025-01-30/22-00-05"},
        {QDateTime(QDate(2025, 7, 1), QTime(12, 0, 0), Qt::UTC), "Europe/Paris", "2025-07-01/14-00-00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RecordingSessionPaths::relativeDirectoryName(c.utc, QTimeZone(c.zone)), c.folder) << c.folder;
}

// A regular file sits where the output folder should be, so creating folders under it fails with
// ENOTDIR. make reports this as an AppError in the POSIX domain carrying that errno value as its
// code.
TEST(RecordingSessionPaths, FolderThatCannotBeMadeIsThePlatformsError)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    try {
        RecordingSessionPaths::make(dir.filePath("file"), std::make_shared<ManualClock>(start), QTimeZone::utc());
        // Reached only if make returned instead of throwing.
        FAIL() << "made a session under a file";
    } catch (const AppError& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        EXPECT_EQ(e.code(), ENOTDIR);
    }
}

// Each test gets its own temporary folder and a clock set to the fixed start. The session is made
// in SetUp, after both members have been constructed.
class FinalizerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = RecordingSessionPaths::make(dir.path(), clock, QTimeZone::utc());
    }

    // Writes 48 kHz mono captures with different tones, 440 Hz on the mic and 1000 Hz on the
    // system track, so tonePower can tell the stereo channels apart. Both writers are destroyed at
    // the end of this function, before any finalize call reads their files.
    void writeTracks(double micSeconds, double systemSeconds)
    {
        MonoFileWriter mic(session.micCaptureURL, 48000);
        mic.append(test::tone(440, micSeconds, 48000));
        MonoFileWriter system(session.systemCaptureURL, 48000);
        system.append(test::tone(1000, systemSeconds, 48000));
    }

    // Returns an empty object when the metadata file is missing, so a missing file shows up as
    // failed comparisons rather than a crash.
    QJsonObject metadata() const
    {
        QFile f(session.metadataURL);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    QTemporaryDir dir;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start);
    RecordingSessionPaths session;
};

// Each pass finalises fresh captures with a different stop reason and keep flag, then checks the
// stereo encode, which files survive, the metadata and the returned result.
TEST_F(FinalizerTest, TwoTracksBecomeAStereoRecordingAndMetadata)
{
    struct Case {
        bool keep;
        RecordingStopReason reason;
        const char* reasonName;
    } cases[] = {
        {false, RecordingStopReason::manual, "manual"},
        {true, RecordingStopReason::maximumDurationReached, "maximumDurationReached"},
        {false, RecordingStopReason::captureInterrupted, "captureInterrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reasonName);
        writeTracks(3.0, 2.0);
        clock->advance(60000); // the stop time is taken when metadata is written
        // The clock moved 60 s, so stoppedAt is start plus one minute. durationSeconds stays 3.0,
        // the length of the longer track, which shows the duration comes from the audio, not from
        // the clock.
        const LocalRecordingResult result = RecordingFinalizer(clock).finalize(session, c.reason, c.keep);

        // The stereo encode: 48 kHz stereo AAC near 128 kbit/s, mic left, system right,
        // as long as the longer track.
        const test::DecodedAudio stereo = test::decodeAudioFile(session.stereoURL);
        ASSERT_TRUE(stereo.ok);
        EXPECT_EQ(stereo.codec, AV_CODEC_ID_AAC);
        EXPECT_EQ(stereo.sampleRate, 48000);
        EXPECT_EQ(stereo.channels, 2);
        EXPECT_NEAR(double(stereo.bitRate), 128000.0, 20000.0);
        // The tolerance is one AAC frame of 1024 samples at 48 kHz, about 21 ms, so the encoded
        // length may differ by up to one frame.
        EXPECT_NEAR(stereo.durationSeconds, 3.0, 1024.0 / 48000);
        const auto& left = stereo.channelSamples[0];
        const auto& right = stereo.channelSamples[1];
        // Each channel's own tone must carry over 100 times the power of the other tone, which
        // shows the two tracks were not mixed into both channels.
        EXPECT_GT(test::tonePower(left, 440, 48000), 100 * test::tonePower(left, 1000, 48000));
        EXPECT_GT(test::tonePower(right, 1000, 48000), 100 * test::tonePower(right, 440, 48000));
        // The system track ended at 2 s: the right channel is silent in the last half second.
        const std::vector<float> tail(right.end() - 24000, right.end());
        EXPECT_LT(test::tonePower(tail, 1000, 48000), 1e-6);

        // Captures are gone; the separate encodes only when kept.
        for (const QString& gone : {session.micCaptureURL, session.systemCaptureURL, session.stereoCaptureURL})
            EXPECT_FALSE(QFile::exists(gone)) << gone.toStdString();
        EXPECT_EQ(QFile::exists(session.micRawURL), c.keep);
        EXPECT_EQ(QFile::exists(session.systemRawURL), c.keep);
        if (c.keep) {
            const test::DecodedAudio mic = test::decodeAudioFile(session.micRawURL);
            EXPECT_EQ(mic.channels, 1);
            EXPECT_NEAR(mic.durationSeconds, 3.0, 1024.0 / 48000);
            EXPECT_NEAR(test::decodeAudioFile(session.systemRawURL).durationSeconds, 2.0, 1024.0 / 48000);
        }

        const QJsonObject json = metadata();
        // QJsonObject returns its keys sorted, so this checks the exact set of top-level members,
        // with no extra ones.
        EXPECT_EQ(json.keys(), (QStringList{"duration_seconds", "files", "started_at", "stop_reason", "stopped_at"}));
        EXPECT_EQ(json["started_at"].toString(), "2025-01-31T13:05:09Z");
        EXPECT_EQ(json["stopped_at"].toString(), formatISO8601(clock->now()));
        // The 3.0 s of the longer track, not the 60 s the clock advanced.
        EXPECT_EQ(json["duration_seconds"].toDouble(), 3.0);
        EXPECT_EQ(json["stop_reason"].toString(), c.reasonName);
        QJsonObject files{
            {"stereo", "recording_stereo.m4a"},
            {"transcript_text", "session_data/transcript.txt"},
            {"transcript_json", "session_data/transcript.json"},
            {"summary_text", "session_data/summary.txt"},
            {"note_text", "session_note.txt"},
            {"session_metadata", "session_data/session.json"},
        };
        // raw_mic and raw_system are listed only when the separate encodes are kept.
        if (c.keep) {
            files["raw_mic"] = "session_data/raw_mic.m4a";
            files["raw_system"] = "session_data/raw_system.m4a";
        }
        EXPECT_EQ(json["files"].toObject(), files);

        EXPECT_EQ(result.sessionDirectory, session.directory);
        EXPECT_EQ(result.stereoURL, session.stereoURL);
        // micRawURL is returned even in the passes where that file was not kept.
        EXPECT_EQ(result.micRawURL, session.micRawURL);
        EXPECT_EQ(result.metadataURL, session.metadataURL);
        EXPECT_EQ(result.startedAt, start);
        EXPECT_EQ(result.stoppedAt, clock->now());
        EXPECT_EQ(result.durationSeconds, 3.0);
        EXPECT_EQ(result.stopReason, c.reason);
        // Removing the kept encodes keeps the next pass from seeing files left by this one, so its
        // existence checks stay meaningful.
        QFile::remove(session.micRawURL);
        QFile::remove(session.systemRawURL);
    }
}

TEST_F(FinalizerTest, MetadataIsPrettyPrintedWithSortedKeys)
{
    // metadataDocument builds the JSON without touching disk. Here the stop is 75 s after the
    // start but the duration passed in is 60 s, which shows the duration is taken as given, not
    // derived from the two timestamps; 13:05:09 plus 75 s gives the 13:06:24 expected below.
    const QByteArray text = RecordingFinalizer::metadataDocument(session, start.addSecs(75), 60.0,
                                                                 RecordingStopReason::maximumDurationReached);
    const QList<QByteArray> lines = text.split('\n');
    EXPECT_GT(lines.size(), 10); // one member per line
    const char* order[] = {"\"duration_seconds\": 60", "\"files\"", "\"note_text\"", "\"session_metadata\"",
                           "\"stereo\"", "\"summary_text\"", "\"transcript_json\"", "\"transcript_text\"",
                           "\"started_at\": \"2025-01-31T13:05:09Z\"", "\"stop_reason\": \"maximumDurationReached\"",
                           "\"stopped_at\": \"2025-01-31T13:06:24Z\""};
    // Each piece is searched for from where the previous one was found. A member printed out of
    // sorted order is then only found earlier in the text, so indexOf returns -1 and the assertion
    // fails.
    qsizetype at = 0;
    for (const char* piece : order) {
        const qsizetype found = text.indexOf(piece, at);
        ASSERT_GE(found, 0) << piece << " missing or out of order in\n" << text.toStdString();
        at = found;
    }
}

// LogRecorder collects the lines logged during finalize; the exact text and order of the recording
// category's lines are compared.
TEST_F(FinalizerTest, LogLinesAndTimings)
{
    writeTracks(0.5, 0.5);
    test::LogRecorder log;
    RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, false);
    // The manual clock does not move, so every step took 0.000s.
    EXPECT_EQ(log.lines(QStringLiteral("recording")), (QStringList{
                               "INFO: Background finalize started for session 13-05-09.",
                               "INFO: merge completed in 0.000s.",
                               "INFO: transcode mic completed in 0.000s.",
                               "INFO: transcode system completed in 0.000s.",
                               "INFO: transcode stereo completed in 0.000s.",
                               "INFO: metadata completed in 0.000s.",
                               "INFO: Background finalize completed for session 13-05-09 in 0.000s.",
                           }));
}

// Each case blocks one step, by removing an input or putting a folder where an output file goes.
// It then checks the error domain, code and message prefix, and which files survive. The codes
// tell the stages apart: -202 for the merge, -204 for a transcode, -203 for saving metadata.
TEST_F(FinalizerTest, FailuresKeepWhatWasDone)
{
    struct Case {
        const char* name;
        std::function<void(const RecordingSessionPaths&)> arrange;
        int code;
        const char* messageStart;
        bool capturesRemain;
        bool stereoEncodeExists;
    } cases[] = {
        {"missing mic track", [](const RecordingSessionPaths& s) { QFile::remove(s.micCaptureURL); }, -202,
         "Audio merge failed: Stereo merge failed: ", true, false},
        // The merge fails while all three encodes run beside it: none is kept.
        {"merge output blocked",
         [](const RecordingSessionPaths& s) {
             // A folder holding a subfolder sits at the output path, so that output cannot be
             // written as a file.
             QDir().mkpath(s.stereoCaptureURL + "/inside");
         },
         -202, "Audio merge failed: Stereo merge failed: ", true, false},
        // The stereo encode fails beside a merge that succeeds.
        {"stereo encode blocked",
         [](const RecordingSessionPaths& s) {
             QDir().mkpath(s.stereoURL + "/inside");
         },
         -204, "Audio transcode failed: ", true, true},
        // A folder in the way of the mic encode cannot be replaced. The stereo
        // encode runs beside it and is finished (and kept) all the same.
        {"mic encode blocked",
         [](const RecordingSessionPaths& s) {
             QDir().mkpath(s.micRawURL + "/inside");
         },
         -204, "Audio transcode failed: ", true, true},
        {"metadata blocked",
         [](const RecordingSessionPaths& s) {
             QDir().mkpath(s.metadataURL + "/inside");
         },
         -203, "Session metadata save failed: ", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeTracks(0.5, 0.5);
        c.arrange(session);
        try {
            RecordingFinalizer(clock).finalize(session, RecordingStopReason::manual, false);
            ADD_FAILURE() << "no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), "RecordingCoordinator");
            EXPECT_EQ(e.code(), c.code);
            EXPECT_TRUE(e.message().startsWith(QLatin1String(c.messageStart))) << e.message().toStdString();
        }
        // Only in the metadata case, the last step, are the captures already gone: they are
        // deleted only after the encodes have succeeded.
        EXPECT_EQ(QFile::exists(session.systemCaptureURL), c.capturesRemain);
        EXPECT_EQ(QFile::exists(session.stereoURL), c.stereoEncodeExists);
        if (c.code == -202) { // the source encodes that ran beside the merge are gone too
            EXPECT_FALSE(QFile::exists(session.systemRawURL));
            EXPECT_FALSE(QFile::exists(session.micRawURL));
        }
        // Clears the blocking folders and any encodes, so the next case starts only from the fresh
        // captures that writeTracks writes.
        QDir(session.micRawURL).removeRecursively();
        QDir(session.metadataURL).removeRecursively();
        QDir(session.stereoCaptureURL).removeRecursively();
        QDir(session.stereoURL).removeRecursively();
        for (const QString& encoded : {session.stereoURL, session.micRawURL, session.systemRawURL})
            QFile::remove(encoded);
    }
}

} // namespace

// A call's recording is its user's alone, like the notes: every folder the
// session creates is 0700 and every file in it 0600, even under a umask that
// would share them; a folder that was there keeps its mode.
TEST(SessionPrivacy, FoldersTheSessionCreatesAndEveryFileInThemAreTheUsersAlone)
{
    QTemporaryDir root;
    const QString existing = root.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(existing));
    ASSERT_TRUE(QFile::setPermissions(existing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                    | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    // With a umask of 0, default modes would leave new entries readable by others, so the 0700 and
    // 0600 checks below show the code sets modes itself. RestoreUmask puts the previous mask back
    // even when an assertion returns early.
    const mode_t previous = ::umask(0);
    struct RestoreUmask {
        mode_t mask;
        ~RestoreUmask() { ::umask(mask); }
    } restore{previous};

    const QString output = existing + QStringLiteral("/made/output");
    // The output path lies two folders below the existing one, so make must also create the made
    // and output folders.
    RecordingSessionPaths session = RecordingSessionPaths::make(output);
    MonoFileWriter(session.micCaptureURL, 48000, 0).append(test::tone(440, 1.0, 48000));
    MonoFileWriter(session.systemCaptureURL, 48000, 0).append(test::tone(1000, 1.0, 48000));
    RecordingFinalizer().finalize(session, RecordingStopReason::manual, true);

    const auto modeOf = [](const QString& path) {
        struct stat info{};
        // lstat judges a link by its own mode. On failure all bits are set, which matches no
        // expected mode.
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(~0u);
    };
    // The folder that existed beforehand keeps the 0755 mode it was given above.
    EXPECT_EQ(modeOf(existing), mode_t(0755));
    QStringList checked;
    // Walks from the artifacts folder up through each parent until the existing folder, covering
    // every folder the session created, made and output included.
    for (QString folder = session.artifactsDirectory; folder != existing; folder = QFileInfo(folder).path()) {
        EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();
        checked << folder;
    }
    // Hidden and system entries are included so that no file is left out of the 0600 check.
    QDirIterator it(session.directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        EXPECT_EQ(modeOf(file), mode_t(0600)) << file.toStdString();
        checked << file;
    }
    // Guards against an empty walk passing vacuously: the main outputs must be among the files
    // checked.
    EXPECT_TRUE(checked.contains(session.stereoURL));
    EXPECT_TRUE(checked.contains(session.micRawURL));
    EXPECT_TRUE(checked.contains(session.metadataURL));
}
