// Stop to a finished recording, ready to queue, with the encodes made while
// recording; the cost of making them and the memory it takes.
//
//   live_encode_bench synthetic <seconds> <folder>
//       the track writers and the live encoder fed synthetic audio as fast as
//       the encoder keeps up (the microphone all along, the system output
//       quiet through the middle third, promised silent behind the clock as
//       the capture does); prints the encoder's processor time per second of
//       audio (its share of one core while recording in real time), resident
//       memory every simulated hour, and Stop to finished.
//   live_encode_bench real <seconds> <folder> [batch-seconds]
//       a real recording on the test services' sound server (run under
//       scripts/with-test-services.sh): the pipe microphone fed one side of
//       the conversation, the other side playing on the default output (tones
//       without KESTROVA_BENCH_SPEECH); the same figures, and the whole
//       process's processor time while recording.
#include "common/FifoFeeder.h"
#include "common/LogRecorder.h"
#include "common/TestSupport.h"
#include "recording/CaptureProgress.h"
#include "recording/LiveEncoder.h"
#include "recording/MonoFileWriter.h"
#include "recording/RecordingFinalizer.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/capture/ScreenAudioRecorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

constexpr int kRate = 48000;
constexpr qint64 kBlock = kRate / 50; // 20 ms, as the server delivers

std::vector<float> toneBlock(double frequency, qint64 start, qint64 frames)
{
    std::vector<float> block(static_cast<std::size_t>(frames));
    for (qint64 i = 0; i < frames; ++i)
        block[std::size_t(i)] = 0.4f * float(std::sin(2.0 * M_PI * frequency * double(start + i) / kRate));
    return block;
}

// With KESTROVA_BENCH_SPEECH naming raw 48 kHz mono float samples of speech,
// the synthetic recording is a conversation: the sides take turns of eight
// seconds, the one not speaking silent. That is what a call sounds like, so the
// figure that counts is this one (steady tones cost the encoder's fast search
// more: KESTROVA_BENCH_SPEECH= shows it).
const std::vector<float>& speech()
{
    static const std::vector<float> samples = [] {
        std::vector<float> read;
        QFile file(qEnvironmentVariable("KESTROVA_BENCH_SPEECH"));
        if (!file.fileName().isEmpty() && file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            read.resize(std::size_t(bytes.size()) / sizeof(float));
            std::memcpy(read.data(), bytes.constData(), read.size() * sizeof(float));
        }
        return read;
    }();
    return samples;
}

std::vector<float> sideBlock(bool microphone, qint64 start, qint64 frames)
{
    const std::vector<float>& voice = speech();
    if (voice.empty())
        return toneBlock(microphone ? 440 : 1000, start, frames);
    std::vector<float> block(static_cast<std::size_t>(frames), 0.0f);
    constexpr qint64 turn = 8 * kRate;
    for (qint64 i = 0; i < frames; ++i) {
        const qint64 at = start + i;
        if (((at / turn) % 2 == 0) == microphone)
            block[std::size_t(i)] = voice[std::size_t(at % qint64(voice.size()))];
    }
    return block;
}

// Resident and peak resident memory, in MB.
std::pair<double, double> memoryMB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    double rss = 0, hwm = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rss = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
            if (line.startsWith("VmHWM:"))
                hwm = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
        }
    }
    return {rss, hwm};
}

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string load()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString() : std::string("?");
}

void finishAndReport(const RecordingSessionPaths& session, std::shared_ptr<LiveEncoder> live, double seconds)
{
    const double encodeCpu = live->workerCpuSeconds();
    test::LogRecorder log;
    QElapsedTimer stop;
    stop.start();
    LiveEncoder::handOver(std::move(live));
    const LocalRecordingResult result = RecordingFinalizer().finalize(session, RecordingStopReason::manual, false);
    const double stopSeconds = double(stop.nsecsElapsed()) / 1e9;
    // The finish's own account of its steps.
    for (const QString& line : log.lines())
        std::printf("  | %s\n", qPrintable(line));
    const auto [rss, peak] = memoryMB();
    std::printf("recording of %.0f s (%.1f s in the stereo file):\n", seconds, result.durationSeconds);
    std::printf("  live encodes: %.1f s of processor time, %.2f%% of one core while recording\n", encodeCpu,
                100.0 * encodeCpu / seconds);
    std::printf("  Stop to finished (verified, captures removed, session.json written): %.3f s\n", stopSeconds);
    std::printf("  resident memory now %.1f MB, peak %.1f MB\n", rss, peak);
    std::printf("  load: %s\n", load().c_str());
}

int synthetic(double seconds, const QString& folder)
{
    const RecordingSessionPaths session = RecordingSessionPaths::make(folder);
    auto progress = std::make_shared<CaptureProgress>();
    LiveEncoder::Options options;
    // Woken more often than in the app, so the feed need not wait long; the
    // work per second of audio is the same.
    options.interval = std::chrono::milliseconds(100);
    auto live = std::make_shared<LiveEncoder>(session, progress, options);
    std::printf("load before: %s\n", load().c_str());
    {
        MonoFileWriter mic(session.micCaptureURL, kRate);
        MonoFileWriter system(session.systemCaptureURL, kRate);
        const qint64 total = std::llround(seconds * kRate);
        const qint64 quietFrom = total / 3, quietTo = 2 * total / 3;
        qint64 systemAt = 0;
        qint64 nextReport = qint64(3600) * kRate;
        for (qint64 at = 0; at < total; at += kBlock) {
            const qint64 n = std::min(kBlock, total - at);
            mic.append(sideBlock(true, at, n));
            progress->setWritten(RecordingCaptureSource::microphone, at + n);
            if (at < quietFrom || at >= quietTo) {
                // The quiet stretch's silence goes in when the audio comes back.
                // In blocks of a second, as the capture writes silence.
                const std::vector<float> second(std::size_t(kRate), 0.0f);
                while (systemAt < at) {
                    const qint64 gap = std::min<qint64>(kRate, at - systemAt);
                    system.append(std::span<const float>(second.data(), std::size_t(gap)));
                    systemAt += gap;
                }
                system.append(sideBlock(false, at, n));
                systemAt = at + n;
                progress->setWritten(RecordingCaptureSource::system, systemAt);
            } else if (at + n - qint64(ScreenAudioRecorder::kSettleMarginSeconds * kRate) > systemAt) {
                progress->setSilentUntil(RecordingCaptureSource::system,
                                         at + n - qint64(ScreenAudioRecorder::kSettleMarginSeconds * kRate));
            }
            // No further ahead of the encoder than a recording would let it fall.
            while (at - live->framesEncoded(LiveEncoder::Output::stereo) > 30 * kRate)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (at >= nextReport) {
                const auto [rss, peak] = memoryMB();
                std::printf("  at %lld h: resident %.1f MB, peak %.1f MB\n", at / kRate / 3600, rss, peak);
                std::fflush(stdout);
                nextReport += qint64(3600) * kRate;
            }
        }
    }
    // Where a recording in real time would be at Stop: the encoder within a
    // batch of the tracks (the feed here runs ahead of it).
    const qint64 total = std::llround(seconds * kRate);
    while (total - live->framesEncoded(LiveEncoder::Output::stereo) >= options.batchFrames)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto [rss, peak] = memoryMB();
    std::printf("  at the end of the recording: resident %.1f MB, peak %.1f MB\n", rss, peak);
    finishAndReport(session, std::move(live), seconds);
    return 0;
}

int real(double seconds, const QString& folder, double batchSeconds)
{
    const RecordingSessionPaths session = RecordingSessionPaths::make(folder);
    const bool conversation = !speech().empty();
    const QString played = folder + QStringLiteral("/played.wav");
    // The microphone's side, whole, for the pipe; the other side is played.
    QByteArray micSide;
    {
        QProcess make;
        if (conversation) {
            // Made a second at a time, so the bench's own memory stays small
            // beside the recording's.
            const qint64 frames = std::llround(seconds * kRate) + 10 * kRate;
            const auto pcm = [](bool microphone, qint64 start, qint64 count) {
                const std::vector<float> block = sideBlock(microphone, start, count);
                QByteArray bytes(qsizetype(block.size() * sizeof(int16_t)), Qt::Uninitialized);
                auto* out = reinterpret_cast<int16_t*>(bytes.data());
                for (std::size_t i = 0; i < block.size(); ++i)
                    out[i] = int16_t(std::lround(std::clamp(block[i], -1.0f, 1.0f) * 32767.0f));
                return bytes;
            };
            const QString raw = folder + QStringLiteral("/played.raw");
            QFile file(raw);
            if (!file.open(QIODevice::WriteOnly)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(raw));
                return 1;
            }
            micSide.reserve(qsizetype(frames * qint64(sizeof(int16_t))));
            for (qint64 at = 0; at < frames; at += kRate) {
                const qint64 count = std::min<qint64>(kRate, frames - at);
                micSide += pcm(true, at, count);
                if (file.write(pcm(false, at, count)) < 0) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(raw));
                    return 1;
                }
            }
            file.close();
            make.start(QStringLiteral("sox"), {QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-r"),
                                               QStringLiteral("48000"), QStringLiteral("-e"), QStringLiteral("signed"),
                                               QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-c"),
                                               QStringLiteral("1"), raw, played});
        } else {
            // A minute of 440 Hz, played over and over.
            make.start(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                               QStringLiteral("-c"), QStringLiteral("2"), played,
                                               QStringLiteral("synth"), QStringLiteral("60"), QStringLiteral("sine"),
                                               QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.4")});
        }
        if (!make.waitForFinished(60000) || make.exitCode() != 0) {
            std::fprintf(stderr, "cannot make %s with sox\n", qPrintable(played));
            return 1;
        }
    }
    std::printf("%s\n", conversation ? "a conversation of synthesised speech" : "steady tones");
    std::printf("load before: %s\n", load().c_str());
    auto recorder = std::make_shared<ScreenAudioRecorder>(session, double(kRate), 1.0, 1.0, false, nullptr, nullptr,
                                                          nullptr);
    LiveEncoder::Options options;
    if (batchSeconds > 0)
        options.batchFrames = std::llround(batchSeconds * kRate);
    std::printf("live encode in batches of %.1f s\n", double(options.batchFrames) / kRate);
    recorder->encodeWhileRecording(options);
    std::shared_ptr<const CaptureProgress> progress = recorder->progress();
    const QString fifo = qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO");
    std::optional<test::FifoFeeder> feeder;
    if (conversation)
        feeder.emplace(fifo, micSide);
    else
        feeder.emplace(fifo, 1000, 0.3);
    test::runTask(recorder->start(std::nullopt));
    std::atomic<bool> playing{true};
    std::thread player([&] {
        while (playing) {
            QProcess paplay;
            paplay.start(QStringLiteral("paplay"), {played});
            paplay.waitForFinished(-1);
        }
    });
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer recording;
    recording.start();
    test::processEventsUntil([&] { return recording.elapsed() >= qint64(seconds * 1000); },
                             int(seconds * 1000) + 10000);
    const double cpu = processCpuSeconds() - cpuBefore;
    const double ran = double(recording.elapsed()) / 1000.0;

    QElapsedTimer stop;
    stop.start();
    test::runTask(recorder->stop());
    const double captureStop = double(stop.nsecsElapsed()) / 1e9;
    recorder.reset();
    std::shared_ptr<LiveEncoder> live = LiveEncoder::claim(session.directory);
    playing = false;
    std::printf("whole process while recording: %.1f s of processor time, %.2f%% of one core\n", cpu,
                100.0 * cpu / ran);
    std::printf("capture stop: %.3f s\n", captureStop);
    if (!live) {
        std::fprintf(stderr, "the capture handed over no live encode\n");
        return 1;
    }
    finishAndReport(session, std::move(live), ran);
    player.join();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("synthetic"))
        return synthetic(args[2].toDouble(), args[3]);
    if ((args.size() == 4 || args.size() == 5) && args[1] == QLatin1String("real"))
        return real(args[2].toDouble(), args[3], args.size() == 5 ? args[4].toDouble() : 0);
    std::fprintf(stderr, "usage: live_encode_bench synthetic <seconds> <folder> | real <seconds> <folder> "
                         "[batch-seconds]\n");
    return 2;
}
