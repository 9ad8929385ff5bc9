/*
 * Checks the 16-bit stereo WAV writer and the stereo merge by reading the files they produce back
 * as raw bytes. The helpers decode little-endian fields at fixed offsets of the 44-byte header and
 * the 4-byte interleaved frames after it. The writer tests cover sample conversion, each header
 * field, and the errors thrown before and after finalizing. The merge tests write mono input
 * tracks, merge them with microphone left and system right, and compare every output frame with
 * the converted input or with silence. Further tests cover failures that must leave no output file
 * or must not produce a header describing data that was never written.
 */
#include "RecordingTestSupport.h"

#include "foundation/AppError.h"
#include "recording/AudioFrameSource.h"
#include "recording/MonoFileWriter.h"
#include "recording/PCM16StereoWAVWriter.h"
#include "recording/StereoMerger.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using namespace kestrova;

namespace {

// An unreadable file yields an empty array, so the size assertions that follow fail instead of
// indexing past the end.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Builds the value from byte offset+3 down to offset, so the first byte ends up lowest: bytes 80
// BB 00 00 give 0xBB80 = 48000.
quint32 le32(const QByteArray& b, int offset)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | quint8(b[offset + i]);
    return v;
}

quint16 le16(const QByteArray& b, int offset)
{
    return quint16(quint8(b[offset]) | (quint8(b[offset + 1]) << 8));
}

// Frame data starts after the 44-byte header, with 4 bytes per frame and 2 per channel: frame 2,
// channel 1 is at 44 + 8 + 2 = 54. The cast restores the sign of the unsigned read.
qint16 frameSample(const QByteArray& b, qint64 frame, int channel)
{
    return qint16(le16(b, int(44 + frame * 4 + channel * 2)));
}

// --- sample conversion ---

TEST(PCM16Conversion, FullScaleRoundingAndNaN)
{
    struct Case {
        float x;
        qint16 expected;
    } cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {1.5f, 32767},
        {-1.0f, -32767},
        {-2.0f, -32767}, // -32768 never occurs
        {0.5f, 16384},   // 16383.5: ties away from zero
        {-0.5f, -16384},
        {1.5f / 32767.0f, 2},
        {-1.5f / 32767.0f, -2},
        {0.4f / 32767.0f, 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {std::nanf(""), 32767},
    };
    // Each value is scaled by 32767 and clamped to ±32767: 1.5f / 32767 scales back to 1.5 and
    // rounds to 2, while 0.4 / 32767 rounds to 0.
    for (const Case& c : cases)
        EXPECT_EQ(PCM16StereoWAVWriter::convertSample(c.x), c.expected) << "x=" << c.x;
}

// --- the writer, byte by byte ---

class StereoWriterTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder, removed with the fixture.
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(StereoWriterTest, HeaderFieldsAndInterleavedFrames)
{
    {
        // The scope ends the writer before the file is read back.
        PCM16StereoWAVWriter writer(path("s.wav"), 48000);
        // Until finalised the header is 44 zero bytes.
        writer.append({0.5f, -0.5f, 1.0f}, {-1.0f}, 3);
        EXPECT_EQ(writer.framesWritten(), 3);
        writer.finalizeFile();
    }
    const QByteArray b = readAll(path("s.wav"));
    // The header plus 3 frames × 4 bytes gives 56 bytes.
    ASSERT_EQ(b.size(), 44 + 3 * 4);
    // A non-null text compares four ASCII bytes; otherwise a size of 4 reads le32 and any other
    // size reads le16. The RIFF size, 48, is the file size minus 8. The byte rate is 48000 × 4 =
    // 192000.
    struct Field {
        int offset;
        int size; // 0: four ASCII bytes
        quint32 value;
        const char* text;
    } fields[] = {
        {0, 0, 0, "RIFF"}, {4, 4, 36 + 12, nullptr}, {8, 0, 0, "WAVE"}, {12, 0, 0, "fmt "},
        {16, 4, 16, nullptr}, {20, 2, 1, nullptr}, {22, 2, 2, nullptr}, {24, 4, 48000, nullptr},
        {28, 4, 192000, nullptr}, {32, 2, 4, nullptr}, {34, 2, 16, nullptr}, {36, 0, 0, "data"},
        {40, 4, 12, nullptr},
    };
    for (const Field& f : fields) {
        if (f.text)
            EXPECT_EQ(b.mid(f.offset, 4), QByteArray(f.text)) << "offset " << f.offset;
        else if (f.size == 4)
            EXPECT_EQ(le32(b, f.offset), f.value) << "offset " << f.offset;
        else
            EXPECT_EQ(le16(b, f.offset), f.value) << "offset " << f.offset;
    }
    // 0.5 scales to 16383.5 and becomes 16384; -1.0 gives -32767; the right channel has a sample
    // only in frame 0.
    const qint16 expected[3][2] = {{16384, -32767}, {-16384, 0}, {32767, 0}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frameSample(b, i, 0), expected[i][0]) << "frame " << i;
        EXPECT_EQ(frameSample(b, i, 1), expected[i][1]) << "frame " << i;
    }
}

TEST_F(StereoWriterTest, AbandonedWriterLeavesTheZeroPlaceholder)
{
    {
        PCM16StereoWAVWriter writer(path("s.wav"), 44100);
        writer.append({0.25f}, {-0.25f}, 1);
    }
    const QByteArray b = readAll(path("s.wav"));
    // Data is on disk without finalizing: 44 placeholder bytes plus one frame. 0.25 × 32767 =
    // 8191.75, which rounds to 8192.
    ASSERT_EQ(b.size(), 48);
    EXPECT_EQ(b.left(44), QByteArray(44, '\0'));
    EXPECT_EQ(frameSample(b, 0, 0), 8192);
    EXPECT_EQ(frameSample(b, 0, 1), -8192);
}

TEST_F(StereoWriterTest, LifecycleErrors)
{
    PCM16StereoWAVWriter writer(path("s.wav"), 48000);
    // A count the 32-bit header cannot describe is refused before anything is written.
    try {
        writer.append({}, {}, PCM16StereoWAVWriter::maximumFrames + 1);
        FAIL() << "oversized append accepted";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), -27);
    }
    EXPECT_EQ(writer.framesWritten(), 0);
    // Finalizing still works after the refused append, and it leaves the writer closed for the
    // cases below.
    writer.finalizeFile();

    struct Case {
        const char* name;
        std::function<void()> step;
        int code;
        const char* message;
    } cases[] = {
        {"append after finalize", [&] { writer.append({0.1f}, {0.1f}, 1); }, -24, "Stereo output file is not open"},
        {"second finalize", [&] { writer.finalizeFile(); }, -26, "Stereo output file is not open for finalization"},
        {"open in missing folder", [&] { PCM16StereoWAVWriter w(path("no/s.wav"), 48000); }, -20,
         "Cannot open stereo output file for writing"},
    };
    for (const Case& c : cases) {
        try {
            c.step();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), "StereoMerger") << c.name;
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
    }
    // Zero frames is not an error even when closed.
    EXPECT_NO_THROW(writer.append({}, {}, 0));
}

// --- merge ---

class StereoMergeTest : public StereoWriterTest {
protected:
    QString mic() const { return path("mic.wav"); }
    QString system() const { return path("system.wav"); }
    QString out() const { return path("stereo.wav"); }

    // Gives a sawtooth with a period of 2000 frames, from -1000·step to 999·step. With step 0.0009
    // that is -0.9 to about 0.899, below full scale, so nothing clips.
    static std::vector<float> pattern(std::size_t n, float step)
    {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = float(int(i % 2000) - 1000) * step;
        return v;
    }
};

TEST_F(StereoMergeTest, TwoEmptyTracksGiveAHeaderOnlyFile)
{
    ASSERT_TRUE(test::writeWav(mic(), {}, 1, 48000));
    ASSERT_TRUE(test::writeWav(system(), {}, 1, 48000));
    // With two empty inputs, the header still says RIFF size 36 and data size 0.
    const StereoMergeInfo info = StereoMerger::merge(mic(), system(), out());
    EXPECT_EQ(info.durationSeconds, 0.0);
    const QByteArray b = readAll(out());
    ASSERT_EQ(b.size(), 44);
    EXPECT_EQ(le32(b, 4), 36u);
    EXPECT_EQ(le32(b, 40), 0u);
}

TEST_F(StereoMergeTest, LongerTrackSetsLengthAndShorterIsPaddedWithSilence)
{
    // 10 000 + 3 000 frames: chunks of 4096, 4096 and 1808; every frame is checked
    // so a slip at a chunk boundary shows.
    struct Case {
        std::size_t micFrames;
        std::size_t systemFrames;
    } cases[] = {{10000, 3000}, {3000, 10000}, {4096, 4097}};
    for (const Case& c : cases) {
        const std::vector<float> left = pattern(c.micFrames, 0.0009f);
        const std::vector<float> right = pattern(c.systemFrames, -0.0007f);
        ASSERT_TRUE(test::writeWav(mic(), left, 1, 48000));
        ASSERT_TRUE(test::writeWav(system(), right, 1, 48000));
        const StereoMergeInfo info = StereoMerger::merge(mic(), system(), out());
        // The output is as long as the longer input: 10000 frames at 48000 Hz give about 0.2083 s
        // and 40000 data bytes.
        const std::size_t frames = std::max(c.micFrames, c.systemFrames);
        EXPECT_DOUBLE_EQ(info.durationSeconds, double(frames) / 48000.0);
        const QByteArray b = readAll(out());
        ASSERT_EQ(std::size_t(b.size()), 44 + frames * 4);
        EXPECT_EQ(le32(b, 40), frames * 4);
        for (std::size_t i = 0; i < frames; ++i) {
            const float l = i < left.size() ? left[i] : 0.0f;
            const float r = i < right.size() ? right[i] : 0.0f;
            // ASSERT stops at the first wrong frame rather than reporting thousands.
            ASSERT_EQ(frameSample(b, qint64(i), 0), PCM16StereoWAVWriter::convertSample(l)) << "frame " << i;
            ASSERT_EQ(frameSample(b, qint64(i), 1), PCM16StereoWAVWriter::convertSample(r)) << "frame " << i;
        }
    }
}

TEST_F(StereoMergeTest, InputEncodingsAreAveragedToMono)
{
    // Each mic input has two channels; the first frame averages to the value shown.
    struct Case {
        const char* name;
        int format;
        std::vector<float> interleaved; // integer sample values for the integer formats
        qint16 expectedLeft;
    } cases[] = {
        // 16-bit: 32767 and -32767 cancel; 16384 and 0 give 16384/32767/2 -> 8192.
        {"int16 cancels", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {32767.0f, -32767.0f}, 0},
        {"int16 scale 1/32767", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {16384.0f, 0.0f}, 8192},
        {"int16 full scale", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {32767.0f, 32767.0f}, 32767},
        // 2^30 and 2^29 scaled by 2^-31: 0.5 and 0.25, mean 0.375.
        {"int32", SF_FORMAT_WAV | SF_FORMAT_PCM_32, {1073741824.0f, 536870912.0f}, 12288},
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {0.5f, -0.25f}, 4096},
        // Other encodings are read as floats rather than dropped as silence.
        {"double", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, {0.5f, -0.25f}, 4096},
        {"int24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, {0.5f, -0.25f}, 4096},
    };
    // The one-sample system track makes every output a single 48-byte frame, so only frame 0 of
    // the left channel is compared.
    ASSERT_TRUE(test::writeWav(system(), {0.0f}, 1, 48000));
    for (const Case& c : cases) {
        const int subtype = c.format & SF_FORMAT_SUBMASK;
        // Only the PCM16 and PCM32 cases pass integer sample values. The 24-bit and other cases
        // pass floats. For int32, 0.375 × 32767 = 12287.6, which rounds to 12288; for float, (0.5
        // - 0.25) / 2 × 32767 rounds to 4096.
        const bool integers = subtype == SF_FORMAT_PCM_16 || subtype == SF_FORMAT_PCM_32;
        ASSERT_TRUE(test::writeWav(mic(), c.interleaved, 2, 48000, c.format, integers)) << c.name;
        StereoMerger::merge(mic(), system(), out());
        const QByteArray b = readAll(out());
        ASSERT_EQ(b.size(), 48) << c.name;
        EXPECT_EQ(frameSample(b, 0, 0), c.expectedLeft) << c.name;
    }
}

TEST_F(StereoMergeTest, StereoSourcePairsCaptureTracksAsTheMergeDoes)
{
    // The stereo encode reads the capture tracks while the merge writes its
    // file: frame for frame both must hold the same audio, mic left, system
    // right, the shorter track padded with silence.
    struct Case {
        std::size_t micFrames;
        std::size_t systemFrames;
    } cases[] = {{10000, 3000}, {3000, 10000}, {0, 4097}, {4096, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.micFrames << " + " << c.systemFrames);
        // Each case starts without the previous case's tracks.
        QFile::remove(mic());
        QFile::remove(system());
        {
            MonoFileWriter micWriter(mic(), 48000);
            micWriter.append(pattern(c.micFrames, 0.0009f));
            MonoFileWriter systemWriter(system(), 48000);
            systemWriter.append(pattern(c.systemFrames, -0.0007f));
        }
        const CaptureTracksMerge merged = StereoMerger::mergeCaptureTracks(mic(), system(), out(), 48000);
        const QByteArray b = readAll(out());
        CaptureTracksStereoSource source(mic(), StereoMerger::requireCaptureTrack(mic(), 48000), system(),
                                         StereoMerger::requireCaptureTrack(system(), 48000), 48000);
        EXPECT_EQ(source.channelCount(), 2);
        EXPECT_EQ(source.sampleRate(), 48000.0);
        std::vector<std::vector<float>> planes;
        qint64 frame = 0;
        // The loop ends when read returns 0. Each read must fill both planes with exactly the
        // returned count and never go past the merged frame total.
        while (const qint64 got = source.read(4096, planes)) {
            ASSERT_EQ(planes.size(), 2u);
            ASSERT_EQ(planes[0].size(), std::size_t(got));
            ASSERT_EQ(planes[1].size(), std::size_t(got));
            ASSERT_LE(frame + got, merged.info.frames);
            for (qint64 i = 0; i < got; ++i, ++frame) {
                // The file holds 16-bit samples, so each source float is converted the same way
                // before it is compared.
                ASSERT_EQ(PCM16StereoWAVWriter::convertSample(planes[0][std::size_t(i)]), frameSample(b, frame, 0))
                    << "frame " << frame;
                ASSERT_EQ(PCM16StereoWAVWriter::convertSample(planes[1][std::size_t(i)]), frameSample(b, frame, 1))
                    << "frame " << frame;
            }
        }
        EXPECT_EQ(frame, qint64(std::max(c.micFrames, c.systemFrames)));
        EXPECT_EQ(frame, merged.info.frames);
        // Past the end it stays at the end.
        EXPECT_EQ(source.read(4096, planes), 0);
    }
}

TEST_F(StereoMergeTest, OutputRateFollowsTheMicrophoneTrack)
{
    ASSERT_TRUE(test::writeWav(mic(), {0.1f}, 1, 44100));
    ASSERT_TRUE(test::writeWav(system(), {0.1f}, 1, 48000));
    StereoMerger::merge(mic(), system(), out());
    const QByteArray b = readAll(out());
    // The rate comes from the microphone's 44100 Hz, not the system's 48000 Hz. The byte rate is
    // 44100 × 4 = 176400.
    EXPECT_EQ(le32(b, 24), 44100u);
    EXPECT_EQ(le32(b, 28), 176400u);
}

// Every failure arrives as code -100 with the prefix and some detail after it. An empty messageEnd
// matches any ending.
TEST_F(StereoMergeTest, FailuresAreOneErrorAndMissingInputsCreateNoOutput)
{
    ASSERT_TRUE(test::writeWav(mic(), {0.1f, 0.2f}, 1, 48000));
    struct Case {
        const char* name;
        QString micPath;
        QString systemPath;
        QString outputPath;
        const char* messageEnd; // empty: only the prefix is checked
    } cases[] = {
        {"missing system", mic(), path("nope.wav"), out(), ""},
        {"missing mic", path("nope.wav"), mic(), out(), ""},
        {"output folder missing", mic(), mic(), path("no/stereo.wav"), "Cannot open stereo output file for writing"},
    };
    for (const Case& c : cases) {
        QFile::remove(out());
        try {
            StereoMerger::merge(c.micPath, c.systemPath, c.outputPath);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), "StereoMerger") << c.name;
            EXPECT_EQ(e.code(), -100) << c.name;
            EXPECT_TRUE(e.message().startsWith("Stereo merge failed: ")) << c.name;
            EXPECT_GT(e.message().size(), int(strlen("Stereo merge failed: "))) << c.name;
            EXPECT_TRUE(e.message().endsWith(QLatin1String(c.messageEnd))) << c.name << ": " << e.message().toStdString();
        }
        // After any failure here, no output file may remain.
        EXPECT_FALSE(QFile::exists(out())) << c.name;
    }
}

TEST_F(StereoMergeTest, DataThatCannotReachTheDiskIsAnError)
{
    // A full disk (a file size limit here) must not end in a "finished" file
    // whose header claims audio that was never written.
    ASSERT_TRUE(test::writeWav(mic(), pattern(48000, 0.0001f), 1, 48000));
    ASSERT_TRUE(test::writeWav(system(), {}, 1, 48000));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past the limit return an error instead of ending the process.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old;
    limit.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    QString message;
    try {
        StereoMerger::merge(mic(), system(), out());
    } catch (const AppError& e) {
        message = e.message();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message, "Stereo merge failed: Cannot write stereo PCM data");
}

TEST_F(StereoMergeTest, InputTooLongForTheWavHeaderFailsBeforeWriting)
{
    // A float track one frame longer than a 16-bit stereo header can describe,
    // made as a sparse file so the test costs no disk space.
    const qint64 frames = PCM16StereoWAVWriter::maximumFrames + 1;
    {
        QFile f(mic());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray h(44, '\0');
        // Both lambdas store values little-endian at a header offset.
        auto put32 = [&](int at, quint32 v) { for (int i = 0; i < 4; ++i) h[at + i] = char((v >> (8 * i)) & 0xFF); };
        auto put16 = [&](int at, quint16 v) { h[at] = char(v & 0xFF); h[at + 1] = char(v >> 8); };
        std::memcpy(h.data(), "RIFF", 4);
        // This RIFF size is not the file's real size; the data size below gives the track's
        // length.
        put32(4, 0xFFFFFFFFu);
        std::memcpy(h.data() + 8, "WAVEfmt ", 8);
        put32(16, 16);
        // Mono 32-bit float at 48000 Hz: byte rate 48000 × 4 = 192000, block align 4.
        put16(20, 3); // IEEE float
        put16(22, 1);
        put32(24, 48000);
        put32(28, 192000);
        put16(32, 4);
        put16(34, 32);
        std::memcpy(h.data() + 36, "data", 4);
        put32(40, quint32(frames * 4));
        f.write(h);
        f.close();
        // Extends the file to its full length with nothing written.
        ASSERT_EQ(::truncate(mic().toLocal8Bit().constData(), 44 + frames * 4), 0);
    }
    ASSERT_TRUE(test::writeWav(system(), {0.1f}, 1, 48000));
    try {
        StereoMerger::merge(mic(), system(), out());
        FAIL() << "merge of an over-long track succeeded";
    } catch (const AppError& e) {
        EXPECT_EQ(e.code(), -100);
        EXPECT_EQ(e.message(), "Stereo merge failed: Stereo output would exceed the WAV size limit");
    }
    // The limit is enforced before the output file is created.
    EXPECT_FALSE(QFile::exists(out()));
}

} // namespace
