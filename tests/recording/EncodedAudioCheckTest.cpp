// The check an encode must pass before its capture tracks are deleted reads
// MPEG-4 boxes itself; these cases damage one table or field of a good file
// each, and hold files from FFmpeg's own muxer to the same check.

#include "RecordingTestSupport.h"
#include "common/Needs.h"
#include "common/TestSupport.h"

#include "foundation/AppError.h"
#include "recording/AudioTranscoder.h"
#include "recording/EncodedAudioCheck.h"
#include "recording/IsoMediaFile.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace kestrova;

namespace {

using kestrova::test::readFileBytes;
using kestrova::test::writeFileBytes;

// MPEG-4 box fields are big-endian. The uchar casts keep bytes at 0x80 or above from
// sign-extending into the high bits.
quint32 getBe(const QByteArray& b, qsizetype at)
{
    return quint32(uchar(b[at])) << 24 | quint32(uchar(b[at + 1])) << 16 | quint32(uchar(b[at + 2])) << 8
         | quint32(uchar(b[at + 3]));
}

void putBe(QByteArray& b, qsizetype at, quint32 value)
{
    // Writes the most significant byte first; the char conversion keeps the low 8 bits of each
    // shift.
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(value >> (24 - 8 * i));
}

// Where a box's contents start; the tables sit in the movie box at the end,
// after the media data, so the last occurrence of the name is the box.
qsizetype payloadOf(const QByteArray& file, const char* type)
{
    // Returns -1 when the name is absent. The result points at a full box's version and flags, so
    // for stsz the sample count is at +8 and the entries start at +12; for stts the first entry's
    // count is at +8 and its delta at +12; elst's first duration is at +8; hdlr's handler type is
    // at +8.
    const qsizetype at = file.lastIndexOf(type);
    return at < 0 ? -1 : at + 4;
}

// 1 s of a mono tone encoded by us, and the reason each change must give.
class EncodedAudioCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QString wav = dir.filePath("tone.wav");
        ASSERT_TRUE(kestrova::test::writeWav(wav, kestrova::test::tone(440, 1.0, 48000), 1, 48000));
        good = dir.filePath("good.m4a");
        // This good encode is the base every damage case copies; 128000 is the bit rate.
        AudioTranscoder::transcodeToAAC(wav, good, 128000);
        original = readFileBytes(good);
        // The sample size table must be found past the start of the file, or the payloadOf-based
        // edits below would land on the wrong bytes.
        ASSERT_GT(payloadOf(original, "stsz"), 0);
    }

    // The check's message for `file`, or empty when it passes.
    static QString verdict(const QString& file, int channels, int rate, double seconds)
    {
        // Returns empty on a pass. Any thrown AppError must carry the check's domain and code -11,
        // or the EXPECTs record a failure.
        try {
            verifyEncodedAudio(file, channels, rate, seconds);
            return {};
        } catch (const AppError& e) {
            EXPECT_EQ(e.domain(), "AudioTranscoder");
            EXPECT_EQ(e.code(), -11);
            return e.message();
        }
    }

    // Returns empty when no ffmpeg is on PATH, "ok" when it exits 0 within 60 s, and its stderr
    // text otherwise, so callers can tell a skip from a failed run.
    QString ffmpeg(const QStringList& arguments)
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            return {};
        QProcess p;
        // -y lets each case overwrite the same output file.
        p.start(QStringLiteral("ffmpeg"), QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments);
        return p.waitForFinished(60000) && p.exitCode() == 0 ? QStringLiteral("ok") : QString::fromUtf8(p.readAllStandardError());
    }

    QTemporaryDir dir;
    QString good;
    QByteArray original;
};

TEST_F(EncodedAudioCheck, EachDamagedTableOrFieldIsNamed)
{
    const struct {
        const char* name;
        std::function<void(QByteArray&)> damage;
        const char* reason;
    } cases[] = {
        {"last sample size past the media data",
         [](QByteArray& f) {
             // count - 1 indexes the last size entry; setting it to 0x00100000 (1 MiB) pushes that
             // sample past the media data.
             const qsizetype stsz = payloadOf(f, "stsz");
             const quint32 count = getBe(f, stsz + 8);
             putBe(f, stsz + 12 + 4 * (count - 1), 0x00100000);
         },
         "a sample lies outside the media data"},
        {"one sample more in the sizes list than in the chunks",
         [](QByteArray& f) {
             const qsizetype stsz = payloadOf(f, "stsz");
             // One less in the sample count than the chunks account for.
             putBe(f, stsz + 8, getBe(f, stsz + 8) - 1);
         },
         "the chunks hold more samples than the sample sizes list"},
        {"durations for one sample more",
         [](QByteArray& f) {
             const qsizetype stts = payloadOf(f, "stts");
             // The first durations entry now covers one sample more than the sizes list holds.
             putBe(f, stts + 8, getBe(f, stts + 8) + 1);
         },
         "the sample durations and sizes lists disagree"},
        {"durations that overflow any sum",
         [](QByteArray& f) {
             const qsizetype stts = payloadOf(f, "stts");
             // A huge sample count times a huge delta exceeds any 32-bit sum.
             putBe(f, stts + 8, 0xFFFFFFF0u);
             putBe(f, stts + 12, 0xFFFFFFF0u);
         },
         "the sample durations add up past any recording"},
        {"an edit twice as long as the samples",
         [](QByteArray& f) {
             const qsizetype elst = payloadOf(f, "elst");
             // Doubles the first edit's segment duration.
             putBe(f, elst + 8, getBe(f, elst + 8) * 2);
         },
         "an edit runs past the samples"},
        {"MP3 in an mp4a entry",
         [](QByteArray& f) {
             // The decoder config descriptor (tag 4) starts with the object type.
             const qsizetype esds = payloadOf(f, "esds");
             // +1 steps past the tag byte; the loop skips length bytes whose high bit is set, so
             // `at` ends on the last length byte and at + 1 is the object type.
             qsizetype at = f.indexOf(char(0x04), esds + 4 + 5) + 1;
             while (uchar(f[at]) & 0x80) // the length, in 7-bit groups
                 ++at;
             // 0x6B is the MPEG-4 object type for MPEG-1 audio, so the entry claims MP3 instead of
             // AAC.
             f[at + 1] = char(0x6B);
         },
         "not AAC (object type 0x6b)"},
        {"another codec's entry",
         [](QByteArray& f) { f.replace(payloadOf(f, "mp4a") - 4, 4, "alac"); },
         "not AAC (alac)"},
        {"no audio handler",
         [](QByteArray& f) { f.replace(payloadOf(f, "hdlr") + 8, 4, "vide"); },
         "0 audio streams"},
        {"the movie box cut off",
         [](QByteArray& f) { f.truncate(payloadOf(f, "stco") > 0 ? payloadOf(f, "stco") : payloadOf(f, "co64")); },
         "cannot be read (a box runs past its container or the end of the file)"},
        {"the movie box missing", [](QByteArray& f) { f.truncate(payloadOf(f, "moov") - 8); },
         "cannot be read (there is no movie box)"},
        {"cut inside the media data", [](QByteArray& f) { f.truncate(f.size() / 2); },
         "cannot be read (a box runs past its container or the end of the file)"},
    };
    // Each case starts from a fresh copy of the good file, so damage never stacks.
    for (const auto& c : cases) {
        QByteArray bytes = original;
        c.damage(bytes);
        const QString file = dir.filePath("damaged.m4a");
        ASSERT_TRUE(writeFileBytes(file, bytes));
        const QString message = verdict(file, 1, 48000, 1.0);
        EXPECT_TRUE(message.startsWith("Encoded audio does not match its source: damaged.m4a: ")) << c.name;
        EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << c.name << ": " << message.toStdString();
    }
    // The untouched file passes, which ties every message above to its damage.
    EXPECT_EQ(verdict(good, 1, 48000, 1.0), "") << "the undamaged file";
}

TEST_F(EncodedAudioCheck, PacketsThatDoNotDecodeAreCaughtAtEitherEnd)
{
    const IsoMediaSummary summary = readIsoMedia(good);
    ASSERT_TRUE(summary.audio);
    const IsoAudioTrack& track = *summary.audio;
    // 1 s at 48000 Hz in 1024-sample frames is (48000 + 1023) / 1024 = 47 frames, plus one priming
    // frame gives 48.
    EXPECT_EQ(track.sampleCount, 1 + (48000 + 1023) / 1024); // priming frame included
    for (const auto& [which, offset, size] : {std::tuple{"first", track.firstSampleOffset, track.firstSampleSize},
                                              std::tuple{"last", track.lastSampleOffset, track.lastSampleSize}}) {
        QByteArray bytes = original;
        // Same-size 0xFF bytes keep every table valid, so only decoding the packet can catch it.
        bytes.replace(offset, size, QByteArray(size, char(0xFF)));
        const QString file = dir.filePath("garbled.m4a");
        ASSERT_TRUE(writeFileBytes(file, bytes));
        EXPECT_TRUE(verdict(file, 1, 48000, 1.0).contains(QStringLiteral("its %1 audio packet does not decode").arg(which)))
            << which << ": " << verdict(file, 1, 48000, 1.0).toStdString();
    }
}

TEST_F(EncodedAudioCheck, FilesFromFfmpegsMuxerReadTheSame)
{
    const QString wav = dir.filePath("stereo.wav");
    // 4 s worth of mono samples written as 2 interleaved channels: 176400 samples / 2 = 88200
    // frames, i.e. 2 s.
    ASSERT_TRUE(kestrova::test::writeWav(wav, kestrova::test::tone(440, 2.0 * 2, 44100), 2, 44100)); // 2 s stereo
    const struct {
        const char* name;
        QStringList arguments;
        int channels;
        const char* reason; // empty: it passes
    } cases[] = {
        {"movie box last, 32-bit chunk offsets", {"-i", wav, "-c:a", "aac", "-b:a", "128k"}, 2, ""},
        {"movie box first", {"-i", wav, "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}, 2, ""},
        {"two audio streams", {"-i", wav, "-map", "0:a", "-map", "0:a", "-c:a", "aac"}, 2, "2 audio streams"},
        {"mono", {"-i", wav, "-ac", "1", "-c:a", "aac"}, 2, "1 channels, expected 2"},
    };
    for (const auto& c : cases) {
        const QString out = dir.filePath("ffmpeg.m4a");
        const QString made = ffmpeg(c.arguments + QStringList{out});
        // An empty result means ffmpeg is not installed, so the test is skipped instead of failed.
        if (made.isEmpty())
            KESTROVA_SKIP_MISSING() << "no ffmpeg";
        ASSERT_EQ(made, "ok") << c.name;
        const QString message = verdict(out, c.channels, 44100, 2.0);
        // A non-empty reason means the check must fail with it.
        if (*c.reason)
            EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << c.name << ": " << message.toStdString();
        else
            EXPECT_EQ(message, "") << c.name;
    }
}

} // namespace
