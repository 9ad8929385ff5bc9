// Cost of the capture engine's per-buffer work, and a long live capture.
//
//   capture_bench process <seconds>   per-buffer work for both sources
//   capture_bench drift <seconds>     the same with the system output's clock
//                                     off the recording's too
//   capture_bench copy <seconds>      the same samples copied to disk as they are
//   capture_bench live <seconds>      real capture from the default devices
//
// run.sh runs the first two under callgrind (counting only the measured
// function) and the third under the test services.

#include "PulseTestSupport.h"
#include "common/TestSupport.h"
#include "recording/capture/ScreenAudioRecorder.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <random>
#include <tuple>
#include <sndfile.h>

using namespace kestrova;

namespace {

constexpr int kRate = 48000;
constexpr int kBufferFrames = 960; // 20 ms, what the streams deliver

std::vector<float> makeSignal(int frames, double frequency, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        samples[size_t(i)] = float(0.3 * std::sin(2.0 * M_PI * frequency * i / kRate)) + noise(random);
    return samples;
}

// What one delivered buffer goes through: the copy out of the server's memory,
// then the per-buffer steps, with the moments the server gives: the microphone
// on a clock 1000 ppm fast, resampled to the recording's, and the system output
// on `systemRate` (on the recording's clock, a track passes through).
__attribute__((noinline)) void processBuffers(ScreenAudioRecorder& recorder, const std::vector<float>& mic,
                                              const std::vector<float>& system, double systemRate)
{
    const auto origin = std::chrono::steady_clock::now();
    const auto at = [origin](size_t frame, double rate) {
        return origin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(double(frame) / rate));
    };
    for (size_t offset = 0; offset + kBufferFrames <= mic.size(); offset += kBufferFrames) {
        for (const auto& [source, signal, rate] : {std::tuple{RecordingCaptureSource::system, &system, systemRate},
                                                   std::tuple{RecordingCaptureSource::microphone, &mic, kRate * 1.001}}) {
            std::vector<float> data(signal->data() + offset, signal->data() + offset + kBufferFrames);
            recorder.handleDeliveredSamples(std::move(data), kRate, 1, source, at(offset, rate));
        }
    }
}

// The obvious alternative: the same buffers written to two files unchanged.
__attribute__((noinline)) void copyBuffers(FILE* micFile, FILE* systemFile, const std::vector<float>& mic,
                                           const std::vector<float>& system)
{
    for (size_t offset = 0; offset + kBufferFrames <= mic.size(); offset += kBufferFrames) {
        std::fwrite(system.data() + offset, sizeof(float), kBufferFrames, systemFile);
        std::fwrite(mic.data() + offset, sizeof(float), kBufferFrames, micFile);
    }
    std::fflush(micFile);
    std::fflush(systemFile);
}

qint64 trackFrames(const QString& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toUtf8().constData(), SFM_READ, &info);
    if (!file)
        return -1;
    sf_close(file);
    return info.frames;
}

int live(int seconds)
{
    QTemporaryDir dir;
    const RecordingSessionPaths session = RecordingSessionPaths::make(dir.path());
    ScreenAudioRecorder recorder(session, kRate, 1.0, 1.0, true, {}, {}, {});
    test::runTask(recorder.start(std::nullopt));
    std::unique_ptr<test::FifoFeeder> feeder;
    if (!qEnvironmentVariableIsEmpty("KESTROVA_TEST_MIC_FIFO"))
        feeder = std::make_unique<test::FifoFeeder>(qEnvironmentVariable("KESTROVA_TEST_MIC_FIFO"), 1000.0, 0.3);
    const qint64 startedMs = QDateTime::currentMSecsSinceEpoch();
    test::processEventsUntil([] { return false; }, seconds * 1000);
    const int overflows = recorder.overflowCount();
    test::runTask(recorder.stop());
    const double elapsed = double(QDateTime::currentMSecsSinceEpoch() - startedMs) / 1000.0;
    if (feeder)
        feeder->stop();
    const qint64 micFrames = trackFrames(session.micCaptureURL);
    const qint64 systemFrames = trackFrames(session.systemCaptureURL);
    std::printf("live capture: %.1f s, overflows=%d\n", elapsed, overflows);
    std::printf("  microphone track: %.2f s (%lld frames)\n", double(micFrames) / kRate, (long long)micFrames);
    std::printf("  system track:     %.2f s (%lld frames)\n", double(systemFrames) / kRate, (long long)systemFrames);
    return overflows == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("process");
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (mode == QLatin1String("live"))
        return live(seconds);

    const std::vector<float> mic = makeSignal(seconds * kRate, 1000.0, 1);
    const std::vector<float> system = makeSignal(seconds * kRate, 440.0, 2);
    QTemporaryDir dir;
    if (mode == QLatin1String("copy")) {
        FILE* micFile = std::fopen(dir.filePath(QStringLiteral("mic.raw")).toUtf8().constData(), "wb");
        FILE* systemFile = std::fopen(dir.filePath(QStringLiteral("system.raw")).toUtf8().constData(), "wb");
        copyBuffers(micFile, systemFile, mic, system);
        std::fclose(micFile);
        std::fclose(systemFile);
    } else {
        const RecordingSessionPaths session = RecordingSessionPaths::make(dir.path());
        // Automatic level and a non-unity gain: every step of the path runs.
        ScreenAudioRecorder recorder(session, kRate, 1.5, 1.2, true, [](float, float, float, float) {},
                                     [](RecordingCaptureSource) {}, [](const QString&) {});
        // A device's clock is rarely that of the machine: 300 ppm slow.
        processBuffers(recorder, mic, system, mode == QLatin1String("drift") ? kRate * 0.9997 : double(kRate));
    }
    std::printf("%s: %d s of both sources\n", qPrintable(mode), seconds);
    return 0;
}
