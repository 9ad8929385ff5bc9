/*
 * Tests the finalize command on a session folder. It covers recovering tracks whose writer was
 * killed mid-write, the stop reason and keep-source options, and refusing bad arguments or folders
 * with exit codes 2 and 1. It also checks how track inspection treats a header that lags behind
 * the data. The fixture lays out session paths for a date-and-time-shaped folder inside a
 * temporary directory. It runs the command with its output and errors captured into strings.
 */
#include "RecordingTestSupport.h"

#include "recording/FinalizeCommand.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/TrackRecovery.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrova;

namespace {

class FinalizeCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder names carry the recording's start, which the metadata's started_at is checked
        // against below.
        session = RecordingSessionPaths::forDirectory(dir.filePath("2025-01-31/14-05-09"), {});
        ASSERT_TRUE(QDir().mkpath(session.artifactsDirectory));
    }

    // The streams flush into output and errors when they are destroyed on return.
    int run(const QStringList& args)
    {
        output.clear();
        errors.clear();
        QTextStream out(&output);
        QTextStream err(&errors);
        return runFinalizeCommand(args, out, err);
    }

    // Gives an empty array when the file cannot be opened, so comparisons fail instead of
    // throwing.
    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Empty object when the metadata is missing or is not a JSON object.
    QJsonObject metadata() const
    {
        QFile f(session.metadataURL);
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

    // Writes `seconds` of a tone in a child process and kills it with SIGKILL
    // before the writer can close the file.
    static void writeAndKill(const QString& path, double seconds)
    {
        ASSERT_TRUE(test::runInChildThenKill([&] {
            auto* writer = new MonoFileWriter(path, 48000); // never closed: the process dies
            const std::vector<float> block = test::tone(440, 0.01, 48000);
            // 100 blocks of 10 ms (480 samples) per second; e.g. 2.5 s writes 250 blocks, 120000
            // samples.
            for (int i = 0; i < int(seconds * 100); ++i)
                writer->append(block);
        }));
    }

    QTemporaryDir dir;
    RecordingSessionPaths session;
    QString output;
    QString errors;
};

TEST_F(FinalizeCommandTest, RecoversASessionWhoseWriterWasKilled)
{
    // Tracks of different lengths; the metadata duration comes out at the longer one, 2.5 s.
    writeAndKill(session.micCaptureURL, 2.5);
    writeAndKill(session.systemCaptureURL, 1.7);
    // The kill left the headers behind the audio; nothing of it is lost.
    ASSERT_EQ(run({session.directory}), 0) << errors.toStdString();
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    EXPECT_TRUE(output.contains("Recording: " + session.stereoURL)) << output.toStdString();
    EXPECT_TRUE(output.contains("Metadata: " + session.metadataURL)) << output.toStdString();
    EXPECT_TRUE(QFile::exists(session.stereoURL));
    EXPECT_FALSE(QFile::exists(session.micCaptureURL));
    EXPECT_FALSE(QFile::exists(session.systemCaptureURL));

    const QJsonObject json = metadata();
    EXPECT_EQ(json["duration_seconds"].toDouble(), 2.5);
    // With no --reason given, the recorded reason is captureInterrupted.
    EXPECT_EQ(json["stop_reason"].toString(), "captureInterrupted");
    // The start comes from the folder names, in local time.
    const QDateTime local = QDateTime::fromString("2025-01-31 14-05-09", "yyyy-MM-dd HH-mm-ss");
    EXPECT_EQ(json["started_at"].toString(), local.toUTC().toString("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    // Without --keep-source-files the files list has no raw_mic entry, unlike the run with that
    // option below.
    EXPECT_FALSE(json["files"].toObject().contains("raw_mic"));
}

TEST_F(FinalizeCommandTest, OptionsAndAMissingTrack)
{
    {
        // The scope closes the writer, so the mic track is complete before the command reads it.
        MonoFileWriter mic(session.micCaptureURL, 48000);
        mic.append(test::tone(440, 1.0, 48000));
    }
    // Options before and after the folder are both accepted.
    ASSERT_EQ(run({"--reason", "maximumDurationReached", session.directory, "--keep-source-files"}), 0)
        << errors.toStdString();
    EXPECT_TRUE(output.contains("Missing track replaced with silence")) << output.toStdString();
    EXPECT_TRUE(output.contains("Microphone: " + session.micRawURL)) << output.toStdString();
    const QJsonObject json = metadata();
    EXPECT_EQ(json["stop_reason"].toString(), "maximumDurationReached");
    EXPECT_EQ(json["duration_seconds"].toDouble(), 1.0);
    // The stand-in track holds nothing, so there is no system encode to keep.
    EXPECT_FALSE(json["files"].toObject().contains("raw_system"));
    EXPECT_FALSE(QFile::exists(session.systemRawURL));
    EXPECT_TRUE(json["files"].toObject().contains("raw_mic"));
}

TEST_F(FinalizeCommandTest, RefusesWhatIsNotASessionWithTracks)
{
    // An empty regular file, passed where a folder is expected.
    QFile plain(dir.filePath("plain.txt"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    struct Case {
        const char* name;
        QStringList args;
        int exitCode;
        const char* errorPart;
    } cases[] = {
        {"no folder", {}, 2, "No session folder given"},
        {"unknown reason", {session.directory, "--reason", "bored"}, 2, "Unknown stop reason"},
        {"reason without value", {session.directory, "--reason"}, 2, "--reason needs a value"},
        {"unknown option", {session.directory, "--fast"}, 2, "Unknown option --fast"},
        {"missing folder", {dir.filePath("nowhere")}, 1, "is not a folder"},
        {"a file", {dir.filePath("plain.txt")}, 1, "is not a folder"},
        {"folder without tracks", {session.directory}, 1, "is not a recording session with capture tracks"},
        {"output folder itself", {dir.path()}, 1, "is not a recording session with capture tracks"},
    };
    // Exit code 2 covers argument errors and 1 covers folders that cannot be finalized; each error
    // text must name the problem.
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.exitCode) << c.name;
        EXPECT_TRUE(errors.contains(QLatin1String(c.errorPart))) << c.name << ": " << errors.toStdString();
    }
    // None of the refused runs wrote metadata.
    EXPECT_FALSE(QFile::exists(session.metadataURL));
}

TEST_F(FinalizeCommandTest, TrackInspectionOnlyGrowsAHeaderThatLagsBehind)
{
    // A cleanly closed track is left alone.
    {
        MonoFileWriter writer(session.micCaptureURL, 48000);
        writer.append(std::vector<float>(4800, 0.5f));
    }
    auto layout = inspectCaptureTrack(session.micCaptureURL);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->frames, 4800);
    EXPECT_EQ(layout->recoveredFrames(), 0);
    EXPECT_EQ(captureTrackFormatProblem(*layout, 48000), "");

    // Half a frame of trailing bytes is not a frame; the file itself is not changed.
    {
        QFile f(session.micCaptureURL);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // 3 floats are 12 bytes, 3 whole frames, and the 2 extra bytes are half a frame, so
        // inspection counts 4803 while the header still says 4800.
        const float extra[3] = {0.25f, 0.25f, 0.25f};
        f.write(reinterpret_cast<const char*>(extra), sizeof extra);
        f.write("\x01\x02", 2);
    }
    const QByteArray before = readAll(session.micCaptureURL);
    layout = inspectCaptureTrack(session.micCaptureURL);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->frames, 4803);
    EXPECT_EQ(layout->headerFrames, 4800);
    EXPECT_EQ(readAll(session.micCaptureURL), before);

    // Not a WAV file: nothing to vouch for.
    QFile junk(dir.filePath("junk.wav"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(100, 'x'));
    junk.close();
    // 100 'x' bytes are not a WAV file, so inspection returns an empty optional.
    EXPECT_FALSE(inspectCaptureTrack(dir.filePath("junk.wav")));
}

} // namespace
