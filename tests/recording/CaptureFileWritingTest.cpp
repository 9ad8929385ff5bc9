/*
 * Tests the capture-side audio path: SampleRateConverter::resample, extractMonoSamples turning a
 * CapturedAudioBuffer of any layout into mono float, and MonoFileWriter writing float mono WAV
 * tracks. Resampling and extraction are table-driven: each case gives its inputs and expected
 * outputs, named through PrintTo and a name generator. The writer tests cover reading back what
 * was appended, open errors, two threads appending at once, a write failing on a file size limit,
 * and a writing process killed mid-track. The last two depend on POSIX rlimits, signals and child
 * processes.
 */
#include "RecordingTestSupport.h"

#include "foundation/AppError.h"
#include "recording/CapturedAudioBuffer.h"
#include "recording/MonoFileWriter.h"
#include "recording/SampleRateConverter.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrova;

namespace {

std::vector<float> ramp(std::size_t n)
{
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = float(i);
    return v;
}

struct ResampleCase {
    const char* name;
    std::size_t inputCount;
    double from;
    double to;
    std::size_t expectedCount;
    bool unchanged;
};

// gtest prints this instead of the raw bytes of the parameter.
void PrintTo(const ResampleCase& c, std::ostream* os) { *os << c.name; }

class ResampleTest : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleTest, LengthAndFirstSample)
{
    const ResampleCase& c = GetParam();
    const std::vector<float> input = ramp(c.inputCount);
    const std::vector<float> output = SampleRateConverter::resample(input, c.from, c.to);
    ASSERT_EQ(output.size(), c.expectedCount);
    if (c.unchanged) {
        EXPECT_EQ(output, input);
    }
    if (!output.empty()) {
        EXPECT_EQ(output[0], input[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResampleTest,
    ::testing::Values(ResampleCase{"upTo48k", 480, 44100, 48000, 522, false},
                      ResampleCase{"withinTenthOfHertz", 480, 47999.95, 48000, 480, true},
                      ResampleCase{"downToOneSample", 4, 48000, 8000, 1, false},
                      ResampleCase{"empty", 0, 44100, 48000, 0, false},
                      ResampleCase{"roundsToNothing", 1, 48000, 8000, 0, false},
                      ResampleCase{"zeroSourceRate", 10, 0, 48000, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resample, InterpolatesLinearlyAndRepeatsTheLastSample)
{
    // Doubling the rate puts one interpolated sample between each pair; the
    // position past the last input repeats it instead of reading past the end.
    const std::vector<float> output = SampleRateConverter::resample({0.0f, 1.0f, 2.0f}, 24000, 48000);
    // Output positions are 0, 0.5, 1, 1.5, 2 and 2.5; the last lies past index 2 and takes the
    // last input, 2.0.
    const std::vector<float> expected{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.0f};
    EXPECT_EQ(output, expected);

    // Many odd ratios: never past the input (a read past the end would be garbage or a crash).
    const std::vector<float> input = ramp(997);
    // Any output above 996, the last ramp value, or below 0 would show a read outside the input.
    for (double from : {8000.0, 11025.0, 22050.0, 44100.0, 47000.0, 96000.0}) {
        for (float v : SampleRateConverter::resample(input, from, 48000)) {
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 996.0f);
        }
    }
}

// --- mono extraction ---

struct ExtractionCase {
    const char* name;
    CapturedSampleFormat format;
    bool interleaved;
    int channels;
    std::vector<qint32> values; // frame-major per channel; converted to the format
    std::vector<float> expected;
};

void PrintTo(const ExtractionCase& c, std::ostream* os) { *os << c.name; }

// Per-channel planes (or the one interleaved plane) of frame-major samples.
template <typename T>
struct Planes {
    std::vector<std::vector<T>> storage;
    std::vector<const void*> pointers;

    // Interleaved data stays as one plane. Otherwise sample i goes to plane i % channels:
    // frame-major {L0, R0, L1, R1} gives {L0, L1} and {R0, R1}.
    Planes(const std::vector<T>& frameMajor, int channels, bool interleaved)
    {
        if (interleaved) {
            storage.push_back(frameMajor);
        } else {
            storage.resize(std::size_t(channels));
            for (std::size_t i = 0; i < frameMajor.size(); ++i)
                storage[i % std::size_t(channels)].push_back(frameMajor[i]);
        }
        // Pointers are taken only after all pushes, since a later push could reallocate a plane
        // and leave its pointer dangling.
        for (const auto& plane : storage)
            pointers.push_back(plane.data());
    }
};

class ExtractionTest : public ::testing::TestWithParam<ExtractionCase> {};

TEST_P(ExtractionTest, AveragesChannels)
{
    const ExtractionCase& c = GetParam();
    const std::size_t frames = c.values.size() / std::size_t(c.channels);
    std::vector<qint16> s16;
    std::vector<qint32> s32;
    std::vector<float> f32;
    for (qint32 v : c.values) {
        s16.push_back(qint16(v));
        s32.push_back(v);
        // Float samples are the integer values divided by 4, so the float cases' expectations are
        // quarters: 1, 6, -2 become 0.25, 1.5, -0.5.
        f32.push_back(float(v) / 4.0f);
    }
    // All three layouts are built from the same values; the switch picks the one matching the
    // case's format.
    const Planes<qint16> p16(s16, c.channels, c.interleaved);
    const Planes<qint32> p32(s32, c.channels, c.interleaved);
    const Planes<float> pf(f32, c.channels, c.interleaved);
    CapturedAudioBuffer buffer;
    buffer.frameCount = qint64(frames);
    buffer.sampleRate = 48000;
    buffer.channelCount = c.channels;
    buffer.sampleFormat = c.format;
    buffer.interleaved = c.interleaved;
    switch (c.format) {
    // The Planes objects outlive the buffer's use, which is required since the buffer holds only
    // raw pointers into them.
    case CapturedSampleFormat::int16: buffer.planes = p16.pointers; break;
    case CapturedSampleFormat::int32: buffer.planes = p32.pointers; break;
    default: buffer.planes = pf.pointers; break;
    }
    const auto mono = extractMonoSamples(buffer);
    ASSERT_TRUE(mono.has_value());
    EXPECT_EQ(mono->sampleRate, 48000);
    ASSERT_EQ(mono->samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_NEAR(mono->samples[i], c.expected[i], 1e-6) << "frame " << i;
}

// int16 is scaled by 32767 and int32 by 2^31, and each frame's channels are averaged. 16384 and 0
// give 16384 / 32767 / 2. In the three-channel float case, (1, 2, 3) / 4 averages to 0.5 and (-3,
// 0, 0) / 4 to -0.25.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractionTest,
    ::testing::Values(
        ExtractionCase{"int16OppositeFullScaleCancels", CapturedSampleFormat::int16, false, 2,
                       {32767, -32767, 32767, -32767}, {0.0f, 0.0f}},
        ExtractionCase{"int16HalfLeftGivesQuarter", CapturedSampleFormat::int16, false, 2,
                       {16384, 0}, {16384.0f / 32767.0f / 2.0f}},
        ExtractionCase{"int16InterleavedScaleIs32767", CapturedSampleFormat::int16, true, 2,
                       {32767, 32767, -32767, 0}, {1.0f, -0.5f}},
        ExtractionCase{"int32ScaleIsTwoToMinus31", CapturedSampleFormat::int32, false, 1,
                       {1073741824, -2147483647 - 1}, {0.5f, -1.0f}},
        ExtractionCase{"float32MonoUnchanged", CapturedSampleFormat::float32, false, 1,
                       {1, 6, -2}, {0.25f, 1.5f, -0.5f}},
        ExtractionCase{"float32InterleavedThreeChannels", CapturedSampleFormat::float32, true, 3,
                       {1, 2, 3, -3, 0, 0}, {0.5f, -0.25f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Extraction, UnreadableBuffersGiveNothing)
{
    const float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    // Fields in order: frame count, sample rate, channel count, format, interleaved flag, planes.
    // This buffer is the valid baseline that each case below changes in one field.
    const CapturedAudioBuffer good{4, 48000, 1, CapturedSampleFormat::float32, false, {samples}};
    ASSERT_TRUE(extractMonoSamples(good).has_value());

    struct Case {
        const char* name;
        CapturedAudioBuffer buffer;
    } cases[] = {
        {"64-bit float", {4, 48000, 1, CapturedSampleFormat::other, false, {samples}}},
        {"no frames", {0, 48000, 1, CapturedSampleFormat::float32, false, {samples}}},
        {"no rate", {4, 0, 1, CapturedSampleFormat::float32, false, {samples}}},
        {"second plane missing", {2, 48000, 2, CapturedSampleFormat::float32, false, {samples}}},
        {"null plane", {4, 48000, 1, CapturedSampleFormat::float32, false, {nullptr}}},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(extractMonoSamples(c.buffer).has_value()) << c.name;
}

// --- track writer ---

class MonoFileWriterTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(MonoFileWriterTest, WritesFloatMonoWavThatReadsBackExactly)
{
    // Appended a, an empty block and b: 4 + 0 + 2 frames.
    const std::vector<float> a{0.0f, 0.5f, -1.0f, 1.5f}; // out of range is stored as given
    const std::vector<float> b{-2.0f, 0.25f};
    {
        MonoFileWriter writer(path("t.wav"), 48000);
        writer.append(a);
        writer.append({});
        writer.append(b);
        EXPECT_EQ(writer.framesWritten(), 6);
    }
    const auto wav = test::readWav(path("t.wav"));
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.sampleRate, 48000);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::vector<float> expected{0.0f, 0.5f, -1.0f, 1.5f, -2.0f, 0.25f};
    EXPECT_EQ(wav.samples, expected);
}

TEST_F(MonoFileWriterTest, OpenFailures)
{
    // Zero, negative and NaN rates must all be rejected with the same error.
    for (double rate : {0.0, -48000.0, std::nan("")}) {
        try {
            MonoFileWriter writer(path("bad.wav"), rate);
            FAIL() << "rate " << rate << " accepted";
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), "MonoFileWriter");
            EXPECT_EQ(e.code(), -1);
            EXPECT_EQ(e.message(), "Unable to create audio format");
        }
    }
    try {
        MonoFileWriter writer(path("missing/t.wav"), 48000);
        FAIL() << "missing folder accepted";
    } catch (const AppError& e) {
        // The system's own error passes through.
        EXPECT_EQ(e.domain(), "POSIX");
        EXPECT_EQ(e.code(), ENOENT);
    }
}

TEST_F(MonoFileWriterTest, ConcurrentAppendsNeverInterleaveWithinABuffer)
{
    constexpr int blocks = 300;
    constexpr std::size_t blockSize = 479;
    {
        // The third argument is the sync interval in seconds, as in the killed-process test below;
        // 0.01 s makes header updates frequent while both threads append.
        MonoFileWriter writer(path("t.wav"), 48000, 0.01);
        auto run = [&](float value) {
            const std::vector<float> block(blockSize, value);
            for (int i = 0; i < blocks; ++i)
                writer.append(block);
        };
        std::thread one(run, 0.25f);
        std::thread two(run, -0.75f);
        one.join();
        two.join();
    }
    const auto wav = test::readWav(path("t.wav"));
    ASSERT_EQ(wav.samples.size(), 2 * blocks * blockSize);
    // Every 479-sample block must hold one value only; a block mixing 0.25 and -0.75 means two
    // appends interleaved inside a buffer.
    for (std::size_t start = 0; start < wav.samples.size(); start += blockSize) {
        for (std::size_t i = start; i < start + blockSize; ++i)
            ASSERT_EQ(wav.samples[i], wav.samples[start]) << "block at " << start;
    }
}

TEST_F(MonoFileWriterTest, FailedAppendKeepsEarlierAudioAndTheWriterUsable)
{
    // A file size limit makes writes past it fail as a full disk would.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    std::vector<float> second(20000, 0.5f);
    bool failed = false;
    {
        MonoFileWriter writer(path("t.wav"), 48000);
        writer.append(std::vector<float>(1000, 0.25f));
        struct rlimit limit = old;
        // The first 1000 floats (4000 bytes plus the header) fit under 16 KiB; the 20000-float
        // append (80000 bytes) does not.
        limit.rlim_cur = 16 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        try {
            // If this does not throw, failed stays false and the check after the scope fails.
            writer.append(second);
        } catch (const AppError& e) {
            failed = true;
            // The error comes from the failed system write rather than from the writer's own
            // domain.
            EXPECT_NE(e.domain(), "MonoFileWriter");
        }
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Usable again once space is back.
        EXPECT_NO_THROW(writer.append(std::vector<float>(10, -0.5f)));
    }
    // Restored only after the writer has closed, so its final writes also run with the signal
    // ignored.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(failed);
    const auto wav = test::readWav(path("t.wav"));
    ASSERT_TRUE(wav.ok);
    // How much of the failed append reached the file is left open; only the first 1000 samples and
    // the last one are checked.
    ASSERT_GE(wav.samples.size(), 1000u);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(wav.samples[i], 0.25f);
    // The last sample being -0.5 proves the append made after the limit was lifted landed at the
    // end.
    EXPECT_EQ(wav.samples.back(), -0.5f);
}

// The header is kept current while the file grows, so a process killed without
// closing the writer leaves a track readable up to its last second.
TEST_F(MonoFileWriterTest, TrackSurvivesTheWritingProcessBeingKilled)
{
    struct Case {
        double syncSeconds;
        bool expectRecovered;
    } cases[] = {{MonoFileWriter::defaultSyncIntervalSeconds, true}, {0.0, false}};
    for (const Case& c : cases) {
        const QString file = path(c.syncSeconds > 0 ? "synced.wav" : "unsynced.wav");
        // 120000 frames, written as 250 blocks of 480.
        constexpr qint64 total = 48000 * 5 / 2; // 2.5 s in 10 ms buffers
        // The writer is left open when the child dies, as in a crash.
        ASSERT_TRUE(test::runInChildThenKill([&] {
            // Created with new and never deleted.
            auto* writer = new MonoFileWriter(file, 48000, c.syncSeconds);
            std::vector<float> block(480);
            for (qint64 frame = 0; frame < total; frame += 480) {
                for (std::size_t i = 0; i < block.size(); ++i)
                    block[i] = float((frame + qint64(i)) % 1000) / 1000.0f;
                writer->append(block);
            }
        }));

        const auto wav = test::readWav(file);
        ASSERT_TRUE(wav.ok) << "unreadable after kill";
        if (!c.expectRecovered) {
            // Without header updates nothing is readable: the fault this guards against.
            EXPECT_LT(qint64(wav.samples.size()), total - 48000);
            continue;
        }
        // With header updates, everything but at most the last second must come back.
        EXPECT_GE(qint64(wav.samples.size()), total - 48000);
        for (std::size_t i = 0; i < wav.samples.size(); ++i)
            ASSERT_EQ(wav.samples[i], float(qint64(i) % 1000) / 1000.0f) << "frame " << i;
    }
}

} // namespace
