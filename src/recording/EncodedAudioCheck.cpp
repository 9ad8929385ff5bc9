/*
 * Checks that a finished encode matches its source in stream count, codec, channels, rate and
 * duration, and reports any difference as AppError "AudioTranscoder" -11 through mismatch.
 * verifyEncodedAudio sends files that do not look like MPEG-4 to FFmpeg's demuxer in
 * verifyForeignFile. MPEG-4 files are read from readIsoMedia's summary instead, and their first
 * and last packets are then decoded with FFmpeg's AAC decoder. Both paths end in checkFormat, so
 * the two kinds of file are held to the same rules.
 */
#include "recording/EncodedAudioCheck.h"

#include "foundation/AppError.h"
#include "recording/IsoMediaFile.h"
#include "recording/PlatformErrors.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kestrova {

namespace {
[[noreturn]] void mismatch(const QString& path, const QString& what)
{
    // Only the file name, not the full path, goes into the message.
    throw AppError(QStringLiteral("AudioTranscoder"), -11,
                   QStringLiteral("Encoded audio does not match its source: %1: %2").arg(QFileInfo(path).fileName(), what));
}
} // namespace

namespace {
void checkFormat(const QString& path, int foundChannels, int foundRate, double duration, int channels, int sampleRate,
                 double seconds)
{
    if (foundChannels != channels)
        mismatch(path, QStringLiteral("%1 channels, expected %2").arg(foundChannels).arg(channels));
    if (foundRate != sampleRate)
        mismatch(path, QStringLiteral("%1 Hz, expected %2 Hz").arg(foundRate).arg(sampleRate));
    // The tolerance is 2048 frames, two AAC frames of 1024 each; at 48000 Hz that is about 0.043
    // s. A negative duration stands for "unknown" and always fails.
    const double tolerance = 2048.0 / sampleRate;
    if (duration < 0 || std::fabs(duration - seconds) > tolerance)
        mismatch(path, QStringLiteral("lasts %1 s, expected %2 s")
                           .arg(QString::asprintf("%.3f", duration), QString::asprintf("%.3f", seconds)));
}

// Any file that is not MPEG-4: FFmpeg says what it is. Cheap for such files;
// for MPEG-4 it would index every packet, which is why ours are read below.
void verifyForeignFile(const QString& path, int channels, int sampleRate, double seconds)
{
    AVFormatContext* in = nullptr;
    int rc = avformat_open_input(&in, QFile::encodeName(path).constData(), nullptr, nullptr);
    if (rc < 0)
        mismatch(path, QStringLiteral("cannot be opened (%1)").arg(ffmpegErrorText(rc)));
    // Closer holds a reference to the context pointer, so the input is closed on every exit,
    // including the throws from mismatch below.
    struct Closer {
        AVFormatContext*& c;
        ~Closer() { avformat_close_input(&c); }
    } closer{in};
    rc = avformat_find_stream_info(in, nullptr);
    if (rc < 0)
        mismatch(path, QStringLiteral("cannot be read (%1)").arg(ffmpegErrorText(rc)));
    const AVStream* audio = nullptr;
    int audioStreams = 0;
    // Every audio stream is counted and the last one seen is kept; the check below needs exactly
    // one, so `audio` is never null past it.
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++audioStreams;
            audio = in->streams[i];
        }
    }
    if (audioStreams != 1)
        mismatch(path, QStringLiteral("%1 audio streams").arg(audioStreams));
    const AVCodecParameters* par = audio->codecpar;
    if (par->codec_id != AV_CODEC_ID_AAC)
        mismatch(path, QStringLiteral("not AAC (%1)").arg(QString::fromLatin1(avcodec_get_name(par->codec_id))));
    // The stream's own duration, in its time base, is preferred. The container duration, in
    // AV_TIME_BASE units, is the fallback. With neither known, the value stays -1, which
    // checkFormat rejects.
    double duration = -1;
    if (audio->duration != AV_NOPTS_VALUE && audio->duration >= 0)
        duration = double(audio->duration) * av_q2d(audio->time_base);
    else if (in->duration != AV_NOPTS_VALUE && in->duration >= 0)
        duration = double(in->duration) / AV_TIME_BASE;
    checkFormat(path, par->ch_layout.nb_channels, par->sample_rate, duration, channels, sampleRate, seconds);
}

// MPEG-4 audio object types that are AAC (ISO/IEC 14496-1 and 13818-7).
bool isAac(int objectType)
{
    return objectType == 0x40 || objectType == 0x66 || objectType == 0x67 || objectType == 0x68;
}

// The first and the last packet must decode: the tables can be right while
// the data they point at is not.
void decodeEnds(const QString& path, const IsoAudioTrack& track)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    // The context is allocated only when a decoder was found. Release frees all three on every
    // exit, so a failed allocation still frees the others before the null check throws.
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    struct Release {
        AVCodecContext*& context;
        AVPacket*& packet;
        AVFrame*& frame;
        ~Release()
        {
            av_frame_free(&frame);
            av_packet_free(&packet);
            avcodec_free_context(&context);
        }
    } release{context, packet, frame};
    if (!context || !packet || !frame)
        throw AppError(QStringLiteral("AudioTranscoder"), -11, QStringLiteral("Cannot set up the AAC decoder"));
    const QByteArray& config = track.audioSpecificConfig;
    // The decoder configuration goes in as extradata, with FFmpeg's zeroed input padding after it.
    // avcodec_free_context in Release frees it along with the context.
    context->extradata = static_cast<uint8_t*>(av_mallocz(size_t(config.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata)
        throw AppError(QStringLiteral("AudioTranscoder"), -11, QStringLiteral("Cannot set up the AAC decoder"));
    memcpy(context->extradata, config.constData(), size_t(config.size()));
    context->extradata_size = int(config.size());
    int rc = avcodec_open2(context, codec, nullptr);
    if (rc < 0)
        mismatch(path, QStringLiteral("cannot be read (its decoder configuration is refused: %1)").arg(ffmpegErrorText(rc)));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        mismatch(path, QStringLiteral("cannot be opened (%1)").arg(file.errorString()));
    const struct {
        const char* which;
        qint64 offset;
        qint64 size;
    } ends[] = {{"first", track.firstSampleOffset, track.firstSampleSize},
                {"last", track.lastSampleOffset, track.lastSampleSize}};
    for (const auto& end : ends) {
        // An AAC frame holds at most 6144 bits per channel.
        if (end.size <= 0 || end.size > 768 * std::max(track.channels, 1) + 64)
            mismatch(path, QStringLiteral("cannot be read (its %1 audio packet is %2 bytes)")
                               .arg(QLatin1String(end.which))
                               .arg(end.size));
        if (av_new_packet(packet, int(end.size)) < 0)
            throw AppError(QStringLiteral("AudioTranscoder"), -11, QStringLiteral("Cannot set up the AAC decoder"));
        // The packet's bytes are read straight from the file at the offset the sample tables give,
        // so a wrong offset shows up as a short read or a failed decode.
        if (!file.seek(end.offset) || file.read(reinterpret_cast<char*>(packet->data), end.size) != end.size)
            mismatch(path, QStringLiteral("cannot be read (%1)").arg(file.errorString()));
        // The packet is released once sent, then every frame it yields is drained. EAGAIN (more
        // input wanted) and EOF end the loop normally; any other code, including a refused send,
        // means the packet does not decode.
        rc = avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        while (rc >= 0) {
            rc = avcodec_receive_frame(context, frame);
            av_frame_unref(frame);
        }
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
            mismatch(path, QStringLiteral("cannot be read (its %1 audio packet does not decode: %2)")
                               .arg(QLatin1String(end.which), ffmpegErrorText(rc)));
    }
}
} // namespace

void verifyEncodedAudio(const QString& path, int channels, int sampleRate, double seconds)
{
    // The cheap check on the file's structure picks the reader; FFmpeg is used for MPEG-4 only to
    // decode, never to index.
    if (!looksLikeIsoMedia(path)) {
        verifyForeignFile(path, channels, sampleRate, seconds);
        return;
    }
    IsoMediaSummary summary;
    try {
        summary = readIsoMedia(path);
    } catch (const IsoMediaError& e) {
        mismatch(path, QStringLiteral("cannot be read (%1)").arg(QString::fromUtf8(e.what())));
    }
    // Structure is checked first, then codec, then format and duration, so each message names the
    // first difference found.
    if (summary.audioTracks != 1 || !summary.audio)
        mismatch(path, QStringLiteral("%1 audio streams").arg(summary.audioTracks));
    const IsoAudioTrack& track = *summary.audio;
    if (track.sampleEntry != "mp4a")
        mismatch(path, QStringLiteral("not AAC (%1)").arg(QString::fromLatin1(track.sampleEntry)));
    if (!isAac(track.objectType))
        mismatch(path, QStringLiteral("not AAC (object type 0x%1)").arg(track.objectType, 2, 16, QLatin1Char('0')));
    checkFormat(path, track.channels, track.sampleRate, track.durationSeconds, channels, sampleRate, seconds);
    // An empty track has no first or last packet for decodeEnds to read, so it is rejected here.
    if (track.sampleCount == 0)
        mismatch(path, QStringLiteral("cannot be read (it holds no audio packets)"));
    decodeEnds(path, track);
}

} // namespace kestrova
