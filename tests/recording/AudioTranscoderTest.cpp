/*
 * Tests AudioTranscoder::transcodeToAAC and M4AWriter by decoding their output again through
 * AacProbe's decodeAudioFile and by walking the MPEG-4 box layout. Inputs are WAV files written by
 * the test support code: tones with quiet noise, silence, very short clips and empty or broken
 * files. The checks cover what comes out (codec, rate, channel count, bit rate, duration, which
 * tone sits on which channel, box order) and the AppError thrown for each failure. Each test gets
 * its own temporary directory, so fixed file names such as in.wav and out.m4a never clash between
 * tests.
 */
#include "AacProbe.h"
#include "RecordingTestSupport.h"

#include "foundation/AppError.h"
#include "recording/AudioTranscoder.h"
#include "recording/M4AWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstdint>

using namespace kestrova;

namespace {

class AudioTranscoderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(AudioTranscoderTest, KeepsRateAndChannelsAtTheRequestedBitRate)
{
    struct Case {
        const char* name;
        int channels;
        int sampleRate;
        int format;
    } cases[] = {
        {"float mono 48k capture track", 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"16-bit stereo merge", 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"16-bit stereo 44.1k", 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    };
    for (const Case& c : cases) {
        // With 48000 Hz this is 144000 frames per channel; the duration check below allows one AAC
        // frame (1024 samples) of difference.
        const double seconds = 3.0;
        const std::vector<float> a = test::tone(440, seconds, c.sampleRate, 0.4f);
        const std::vector<float> b = test::tone(1000, seconds, c.sampleRate, 0.4f);
        // Quiet noise under the tones, as under a voice: on pure tones alone
        // the encoder's fast search needs and spends far fewer bits than asked.
        std::uint32_t seed = 12345;
        // A fixed-seed congruential generator, so every run uses the same noise. The top 24 bits
        // of the seed scaled into [0, 1), minus 0.5, times 0.05, give values in [-0.025, 0.025).
        const auto noise = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return 0.05f * (float(seed >> 8) / float(1u << 24) - 0.5f);
        };
        std::vector<float> interleaved;
        // Builds frame-major interleaved samples: the 440 Hz tone on the left, and for stereo the
        // 1000 Hz tone on the right.
        for (std::size_t i = 0; i < a.size(); ++i) {
            interleaved.push_back(a[i] + noise());
            if (c.channels == 2)
                interleaved.push_back(b[i] + noise());
        }
        ASSERT_TRUE(test::writeWav(path("in.wav"), interleaved, c.channels, c.sampleRate, c.format)) << c.name;
        AudioTranscoder::transcodeToAAC(path("in.wav"), path("out.m4a"), 128000);

        const test::DecodedAudio decoded = test::decodeAudioFile(path("out.m4a"));
        ASSERT_TRUE(decoded.ok) << c.name;
        EXPECT_TRUE(decoded.container.contains("mp4")) << c.name;
        EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC) << c.name;
        EXPECT_EQ(decoded.sampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(decoded.channels, c.channels) << c.name;
        // The achieved bit rate must land within 20 kbit/s of the 128 kbit/s asked for.
        EXPECT_NEAR(double(decoded.bitRate), 128000.0, 20000.0) << c.name;
        EXPECT_NEAR(decoded.durationSeconds, seconds, 1024.0 / c.sampleRate) << c.name;
        // The tones come through on their channels.
        const auto& left = decoded.channelSamples[0];
        // Each channel's own tone must measure more than 100 times the other tone, so a swap or a
        // mix of the channels fails here.
        EXPECT_GT(test::tonePower(left, 440, c.sampleRate), 100 * test::tonePower(left, 1000, c.sampleRate)) << c.name;
        if (c.channels == 2) {
            const auto& right = decoded.channelSamples[1];
            EXPECT_GT(test::tonePower(right, 1000, c.sampleRate), 100 * test::tonePower(right, 440, c.sampleRate))
                << c.name;
        }
    }
}

// The four-letter types of a file's top-level boxes, and of those inside "moov".
std::pair<QStringList, QStringList> boxTypes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    // Assembles 32 bits from four bytes, most significant first, widened to 64 bits so that the
    // 64-bit size below can be built from two halves.
    auto read32 = [&](qsizetype at) {
        return (quint64(quint8(data[at])) << 24) | (quint64(quint8(data[at + 1])) << 16)
            | (quint64(quint8(data[at + 2])) << 8) | quint64(quint8(data[at + 3]));
    };
    auto walk = [&](qsizetype from, qsizetype to, QStringList& types, qsizetype* moov) {
        // Steps box by box. A box at 0 whose size field is 0x20 sends the walk on to offset 32,
        // and the walk stops once fewer than 8 header bytes remain.
        for (qsizetype at = from; at + 8 <= to;) {
            quint64 size = read32(at);
            const QString type = QString::fromLatin1(data.mid(at + 4, 4));
            // A size of 1 means the real 64-bit size follows the type field.
            if (size == 1)
                size = (read32(at + 8) << 32) | read32(at + 12);
            // Stops on sizes under a header's length, including 0 (box runs to end of file).
            // Advancing by 0 would loop forever.
            if (size < 8)
                return;
            types << type;
            if (moov && type == QLatin1String("moov"))
                *moov = at;
            at += qsizetype(size);
        }
    };
    QStringList top, inside;
    qsizetype moov = -1;
    walk(0, data.size(), top, &moov);
    if (moov >= 0)
        walk(moov + 8, moov + qsizetype(read32(moov)), inside, nullptr);
    return {top, inside};
}

TEST_F(AudioTranscoderTest, WritesAPlainMpeg4FileWithItsIndexAfterTheAudio)
{
    ASSERT_TRUE(test::writeWav(path("in.wav"), test::tone(440, 2.0, 48000), 1, 48000));
    AudioTranscoder::transcodeToAAC(path("in.wav"), path("out.m4a"), 128000);
    const auto [top, inside] = boxTypes(path("out.m4a"));
    // mdat before moov means the index is written after the audio data.
    EXPECT_EQ(top, (QStringList{"ftyp", "mdat", "moov"}));
    EXPECT_EQ(inside, (QStringList{"mvhd", "trak"})); // not fragmented: no "mvex"
    const test::DecodedAudio decoded = test::decodeAudioFile(path("out.m4a"));
    ASSERT_TRUE(decoded.ok);
    // The encoder's priming is skipped on playback: exactly the input's length.
    EXPECT_NEAR(decoded.durationSeconds, 2.0, 0.001);
}

// The sample-size table goes through a temporary file in blocks: whatever the
// block size, every packet comes back whole and at its place.
TEST_F(AudioTranscoderTest, WriterIndexSurvivesSpillingItsSizesInBlocks)
{
    // Block sizes of 4 and 12 bytes force many spills of the size table; 64 KiB holds it all in
    // one block.
    for (const qsizetype blockBytes : {qsizetype(4), qsizetype(12), qsizetype(64 * 1024)}) {
        SCOPED_TRACE(blockBytes);
        const QString out = path("packets.m4a");
        {
            M4AWriter::AudioConfig config;
            config.audioSpecificConfig = QByteArray("\x11\x88", 2); // AAC-LC, 48 kHz, mono
            M4AWriter writer(out, config, blockBytes);
            for (int i = 0; i < 300; ++i) {
                // Packet i has 1 + i % 97 bytes, each equal to uint8_t(i). Packet 100 is 4 bytes
                // of 100, and packet 256 wraps to bytes of 0, so both the sizes and the contents
                // vary with the index.
                const std::vector<uint8_t> packet(size_t(1 + i % 97), uint8_t(i));
                writer.writePacket(packet.data(), int(packet.size()), 1024);
            }
            // 300 packets of 1024 samples each give the total duration.
            writer.finish(300 * 1024);
        }
        AVFormatContext* in = nullptr;
        ASSERT_EQ(avformat_open_input(&in, QFile::encodeName(out).constData(), nullptr, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        int count = 0;
        bool allWhole = true;
        while (av_read_frame(in, packet) >= 0) {
            // Checks the size and the first and last bytes against the pattern the packet's index
            // predicts. A packet that is out of place or cut short fails on at least one of them.
            const bool whole = packet->size == 1 + count % 97 && packet->data[0] == uint8_t(count)
                               && packet->data[packet->size - 1] == uint8_t(count);
            // Reports only the first bad packet, so one broken table does not flood the output
            // with failures.
            if (!whole && allWhole)
                ADD_FAILURE() << "packet " << count << " has " << packet->size << " bytes";
            allWhole = allWhole && whole;
            ++count;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        avformat_close_input(&in);
        EXPECT_EQ(count, 300);
        EXPECT_TRUE(allWhole);
    }
}

TEST_F(AudioTranscoderTest, ReplacesAnExistingOutput)
{
    ASSERT_TRUE(test::writeWav(path("in.wav"), test::tone(440, 1.0, 48000), 1, 48000));
    {
        QFile old(path("out.m4a"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        // 1 MiB of junk, larger than the encoded second of audio, so a kept tail would show as the
        // size check below failing.
        old.write(QByteArray(1 << 20, 'x'));
    }
    AudioTranscoder::transcodeToAAC(path("in.wav"), path("out.m4a"), 128000);
    const test::DecodedAudio decoded = test::decodeAudioFile(path("out.m4a"));
    ASSERT_TRUE(decoded.ok);
    EXPECT_NEAR(decoded.durationSeconds, 1.0, 1024.0 / 48000);
    // A smaller size proves the old file was replaced, not overwritten in place with its tail left
    // behind.
    EXPECT_LT(QFileInfo(path("out.m4a")).size(), 1 << 20);
}

TEST_F(AudioTranscoderTest, ShortAndEmptyInputs)
{
    // Fewer samples than one AAC frame (1024) or a partial last frame still come
    // out whole.
    for (std::size_t frames : {std::size_t(100), std::size_t(1025)}) {
        ASSERT_TRUE(test::writeWav(path("in.wav"), std::vector<float>(frames, 0.1f), 1, 48000));
        AudioTranscoder::transcodeToAAC(path("in.wav"), path("out.m4a"), 128000);
        const test::DecodedAudio decoded = test::decodeAudioFile(path("out.m4a"));
        ASSERT_TRUE(decoded.ok) << frames;
        ASSERT_EQ(decoded.channels, 1) << frames;
        EXPECT_FALSE(decoded.channelSamples[0].empty()) << frames;
        EXPECT_EQ(decoded.codec, AV_CODEC_ID_AAC) << frames;
        EXPECT_EQ(decoded.sampleRate, 48000) << frames;
        // The tolerance is one AAC frame's length at 48 kHz.
        EXPECT_NEAR(decoded.durationSeconds, double(frames) / 48000, 1024.0 / 48000) << frames;
    }
}

TEST_F(AudioTranscoderTest, AnInputWithoutSamplesIsAnErrorNotAFileWithoutAudio)
{
    // MPEG-4 cannot hold an audio stream of no samples: what would come out has
    // no audio stream, so it is an error rather than a finished encode.
    ASSERT_TRUE(test::writeWav(path("empty.wav"), {}, 1, 48000));
    try {
        AudioTranscoder::transcodeToAAC(path("empty.wav"), path("out.m4a"), 128000);
        // Reached only if no exception was thrown.
        FAIL() << "encoded no samples";
    } catch (const AppError& e) {
        EXPECT_EQ(e.domain(), "AudioTranscoder");
        EXPECT_EQ(e.code(), -10);
        EXPECT_EQ(e.message(), "Input audio track holds no samples");
    }
    // Nothing decodable is left at the output path after the error.
    EXPECT_FALSE(test::decodeAudioFile(path("out.m4a")).ok);
}

TEST_F(AudioTranscoderTest, Failures)
{
    ASSERT_TRUE(test::writeWav(path("in.wav"), test::tone(440, 0.5, 48000), 1, 48000));
    {
        // A readable media file with only a subtitle track.
        QFile srt(path("subtitles.srt"));
        ASSERT_TRUE(srt.open(QIODevice::WriteOnly));
        srt.write("1\n00:00:00,000 --> 00:00:01,000\nhello\n\n");
        QFile junk(path("junk.wav"));
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        // 4000 bytes of 0x01 carry no recognisable media header.
        junk.write(QByteArray(4000, '\x01'));
    }
    struct Case {
        const char* name;
        QString input;
        QString output;
        const char* domain;
        // The codes of two cases are fixed: ENOENT from FFmpeg and -4 from the writer. A code of 0
        // leaves a case's code unchecked.
        int code; // 0: any
        const char* messageStart;
    } cases[] = {
        {"no audio track", path("subtitles.srt"), path("a.m4a"), "AudioTranscoder", -1,
         "Input file does not contain an audio track"},
        {"missing input", path("missing.wav"), path("b.m4a"), "FFmpeg", AVERROR(ENOENT), ""},
        {"not media", path("junk.wav"), path("c.m4a"), "FFmpeg", 0, ""},
        {"output folder missing", path("in.wav"), path("none/d.m4a"), "AudioTranscoder", -4,
         "Cannot start audio writer: No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            AudioTranscoder::transcodeToAAC(c.input, c.output, 128000);
            // Each case must throw; ADD_FAILURE, unlike FAIL, lets the loop go on to the remaining
            // cases.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), c.domain) << c.name << ": " << e.what();
            if (c.code != 0) {
                EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
            }
            EXPECT_TRUE(e.message().startsWith(QLatin1String(c.messageStart))) << c.name << ": " << e.what();
        }
    }
}

} // namespace
