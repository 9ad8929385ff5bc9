// recording_bench make-session <session-folder> <seconds>
//     two mono 48 kHz float tracks (440 Hz mic, 1 kHz system) as the capture engine writes them
// recording_bench finalize <session-folder>
//     finalises the folder as the app does after a recording stops
// recording_bench transcode <input> <output.m4a> | merge <mic> <system> <output.wav>
//     one step of finalisation alone
// recording_bench writer-cost <seconds> <folder>
//     time to write <seconds> of audio in 10 ms buffers with and without the
//     once-a-second header update and sync
#include "foundation/Clock.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/AudioTranscoder.h"
#include "recording/StereoMerger.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace kestrova;

namespace {
// Returns frames samples of a sine at 0.4 full scale for a 48 kHz stream. The phase comes from the
// absolute frame index start + i, so blocks made for consecutive starts join without a break: for
// 440 Hz at start 4800, sample 0 is sin(2π·440·4800/48000).
std::vector<float> toneBlock(double frequency, qint64 start, int frames)
{
    std::vector<float> block(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        block[std::size_t(i)] = 0.4f * float(std::sin(2.0 * M_PI * frequency * double(start + i) / 48000.0));
    return block;
}

// Writes the two capture tracks straight into the session's file layout in blocks of 4800 frames
// (100 ms). Both writers get a sync interval of 0, the setting writer-cost uses for its run
// without header updates.
int makeSession(const QString& folder, double seconds)
{
    const RecordingSessionPaths session = RecordingSessionPaths::forDirectory(folder, QDateTime::currentDateTimeUtc());
    QDir().mkpath(session.artifactsDirectory);
    MonoFileWriter mic(session.micCaptureURL, 48000, 0);
    MonoFileWriter system(session.systemCaptureURL, 48000, 0);
    // Truncates. For 2.05 s this gives 98400 frames, so the loop writes twenty blocks of 4800 and
    // a last one of 2400 at frame 96000.
    const qint64 total = qint64(seconds * 48000);
    for (qint64 at = 0; at < total; at += 4800) {
        const int n = int(std::min<qint64>(4800, total - at));
        mic.append(toneBlock(440, at, n));
        system.append(toneBlock(1000, at, n));
    }
    return 0;
}

int finalize(const QString& folder)
{
    const RecordingSessionPaths session = RecordingSessionPaths::forDirectory(folder, QDateTime::currentDateTimeUtc());
    QElapsedTimer timer;
    timer.start();
    const LocalRecordingResult result = RecordingFinalizer().finalize(session, RecordingStopReason::manual, true);
    std::printf("finalized %.1f s of audio in %.2f s\n", result.durationSeconds, double(timer.elapsed()) / 1000.0);
    return 0;
}

// Writes seconds × 100 copies of one 480-frame block (10 ms at 48 kHz). The inner braces end the
// writer's life before the clock is read, so whatever its destructor does is counted in the time.
double writeSeconds(const QString& path, double seconds, double syncInterval)
{
    const std::vector<float> block = toneBlock(440, 0, 480);
    QElapsedTimer timer;
    timer.start();
    {
        MonoFileWriter writer(path, 48000, syncInterval);
        for (qint64 i = 0; i < qint64(seconds * 100); ++i)
            writer.append(block);
    }
    return double(timer.nsecsElapsed()) / 1e9;
}

int writerCost(double seconds, const QString& folder)
{
    const QString path = folder + QStringLiteral("/cost.wav");
    // The warm-up run's time is dropped. Both measured runs then write over the same file, which
    // is removed at the end.
    writeSeconds(path, 5, 0); // warm up
    const double plain = writeSeconds(path, seconds, 0);
    const double safe = writeSeconds(path, seconds, MonoFileWriter::defaultSyncIntervalSeconds);
    QFile::remove(path);
    std::printf("track writer, %.0f s of mono 48 kHz audio in 10 ms buffers:\n", seconds);
    std::printf("  without header updates: %.3f ms per second of audio\n", plain * 1000 / seconds);
    std::printf("  header update + sync every second: %.3f ms per second of audio\n", safe * 1000 / seconds);
    // Both figures divide the time difference by the audio length: for 60 s, runs of 0.30 s and
    // 0.36 s give 1.000 ms per second and 0.10 % of real time.
    std::printf("  crash-safety cost: %.3f ms per second of audio (%.2f%% of real time)\n",
                (safe - plain) * 1000 / seconds, (safe - plain) * 100 / seconds);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("make-session"))
        return makeSession(args[2], args[3].toDouble());
    if (args.size() == 3 && args[1] == QLatin1String("finalize"))
        return finalize(args[2]);
    if (args.size() == 4 && args[1] == QLatin1String("transcode")) {
        // The transcode and merge results are not looked at; these two verbs return 0 either way.
        AudioTranscoder::transcodeToAAC(args[2], args[3], RecordingFinalizer::bitRate);
        return 0;
    }
    if (args.size() == 5 && args[1] == QLatin1String("merge")) {
        StereoMerger::merge(args[2], args[3], args[4]);
        return 0;
    }
    if (args.size() == 4 && args[1] == QLatin1String("writer-cost"))
        return writerCost(args[2].toDouble(), args[3]);
    std::fprintf(stderr, "usage: recording_bench make-session <folder> <seconds> | finalize <folder> | "
                         "writer-cost <seconds> <folder>\n");
    return 2;
}
