/*
 * Encodes audio to AAC in an MPEG-4 file through one Transcode object, fed in one of three ways: a
 * file decoded by FFmpeg, float planes pulled from an AudioFrameSource, or samples pushed through
 * StreamEncoder. Every path converges on a planar float FIFO that hands the encoder frames of its
 * own frame size and clamps their samples; each packet the encoder produces goes to M4AWriter.
 * finish() drains the encoder, closes the writer and fsyncs the output. begin() or
 * openInput()/openOutput() must run before push() or finish(), because they create the encoder,
 * writer and FIFO. Most failures are thrown as AppError in this domain, with a negative code for
 * each stage.
 */
#include "recording/AudioTranscoder.h"

#include "foundation/AppError.h"
#include "recording/AudioFileReader.h"
#include "recording/AudioFrameSource.h"
#include "recording/M4AWriter.h"
#include "recording/PlatformErrors.h"

#include <QFile>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kestrova::AudioTranscoder {

namespace {
const QString domain = QStringLiteral("AudioTranscoder");

// The FFmpeg error text is appended only when averror is nonzero, so calls without one give just
// the message.
[[noreturn]] void fail(int code, const char* message, int averror = 0)
{
    QString text = QString::fromLatin1(message);
    if (averror != 0)
        text += QStringLiteral(": ") + ffmpegErrorText(averror);
    throw AppError(domain, code, text);
}

// A failure of our own writer, its cause after the message.
[[noreturn]] void failWith(int code, const char* message, const AppError& cause)
{
    // For a cause in the POSIX domain, its code is read as an errno and turned into strerror text;
    // any other cause contributes its own message.
    const QString reason = cause.domain() == QLatin1String("POSIX") ? QString::fromLocal8Bit(std::strerror(cause.code()))
                                                                   : cause.message();
    throw AppError(domain, code, QString::fromLatin1(message) + QStringLiteral(": ") + reason);
}

struct InputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoDeleter {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// What a 16-bit intermediate would keep: a non-finite sample becomes silence and
// anything beyond full scale is clipped, so one damaged sample cannot make the
// encoder refuse the whole recording.
void boundSamples(float* samples, int count)
{
    for (int i = 0; i < count; ++i) {
        const float x = samples[i];
        // For example, 1.7 becomes 1.0, -3 becomes -1, and NaN or infinity becomes 0.
        samples[i] = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    }
}

} // namespace

// One transcode: decoder -> sample conversion -> FIFO of encoder-sized frames ->
// AAC encoder -> MPEG-4 muxer.
class Transcode {
public:
    // In file mode, run() opens `input` with libavformat and decodes its first audio stream.
    Transcode(const QString& input, const QString& output, qint64 bitRate)
        : m_input(input)
        , m_output(output)
        , m_bitRate(bitRate)
    {
    }

    // In source mode, run() reads from `source`, which must outlive this object; no decoder or
    // converter is created.
    Transcode(AudioFrameSource& source, const QString& output, qint64 bitRate)
        : m_output(output)
        , m_bitRate(bitRate)
        , m_source(&source)
    {
    }

    // Frames pushed in as they come rather than read from a source.
    Transcode(const QString& output, qint64 bitRate)
        : m_output(output)
        , m_bitRate(bitRate)
    {
    }

    void run()
    {
        if (m_source) {
            runFromSource();
            return;
        }
        openInput();
        openOutput();
        std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
        std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
        if (!packet || !frame)
            fail(-5, "Cannot start audio reader", AVERROR(ENOMEM));
        for (;;) {
            const int read = av_read_frame(m_in.get(), packet.get());
            if (read == AVERROR_EOF)
                break;
            if (read < 0)
                fail(-6, "Audio reader failed during transcode", read);
            // Packets of other streams are released unread; only m_streamIndex reaches the
            // decoder.
            if (packet->stream_index == m_streamIndex) {
                const int sent = avcodec_send_packet(m_decoder.get(), packet.get());
                // The packet is released right after sending, so it is free for the next
                // av_read_frame; receiveDecoded then pulls every frame the decoder has ready.
                av_packet_unref(packet.get());
                if (sent < 0 && sent != AVERROR(EAGAIN))
                    fail(-6, "Audio reader failed during transcode", sent);
                receiveDecoded(frame.get());
            } else {
                av_packet_unref(packet.get());
            }
        }
        // End of input: drain the decoder, the converter and the FIFO, then the encoder.
        avcodec_send_packet(m_decoder.get(), nullptr);
        // After the null packet above, the decoder hands out its buffered frames until EOF.
        receiveDecoded(frame.get());
        // m_swr is null when the decoder produced no frames. Otherwise, a null convert flushes the
        // resampler's delayed samples into the FIFO.
        if (m_swr)
            convert(nullptr, 0);
        finish();
    }

private:
    // Samples straight from a source (capture tracks read as the merge reads
    // them), chunk by chunk into the FIFO.
    void runFromSource()
    {
        // Nothing is decoded here, so the encoder is sized straight from the source's rate and
        // channel count.
        begin(m_source->sampleRate(), m_source->channelCount());
        std::vector<std::vector<float>> planes;
        std::vector<float*> pointers(static_cast<std::size_t>(m_channels));
        for (;;) {
            // Up to 4096 frames are requested per pull; the source may deliver fewer.
            const qint64 got = m_source->read(4096, planes);
            if (got <= 0)
                break;
            // The pointer array is refreshed for each chunk because read() may reallocate the
            // plane vectors.
            for (int c = 0; c < m_channels; ++c)
                pointers[std::size_t(c)] = planes[std::size_t(c)].data();
            push(pointers.data(), got);
        }
        finish();
    }

public:
    void begin(double sampleRate, int channels)
    {
        // Rates are rounded to whole hertz, so 44099.6 becomes 44100. A rate outside 1..384000 or
        // a channel count outside 1..8 is rejected with the same message as a file without audio.
        const double rate = std::round(sampleRate);
        if (!(rate >= 1 && rate <= 384000) || channels < 1 || channels > 8)
            fail(-1, "Input file does not contain an audio track");
        m_sampleRate = int(rate);
        m_channels = channels;
        openOutput();
    }

    void push(float* const* planes, qint64 frames)
    {
        if (frames <= 0)
            return;
        // The FIFO grows to hold every pushed frame. encodeFromFifo then takes out whole encoder
        // frames, leaving any remainder for the next push or for finish().
        const int rc = av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(const_cast<float**>(planes)), int(frames));
        if (rc < 0)
            fail(-6, "Audio reader failed during transcode", rc);
        encodeFromFifo(false);
    }

    void finish()
    {
        // An MPEG-4 file of no samples has no audio stream at all.
        if (m_samplesEncoded == 0 && av_audio_fifo_size(m_fifo.get()) == 0)
            fail(-10, "Input audio track holds no samples");
        // The order matters: the partial last frame goes in, then a null frame drains the encoder,
        // and only then can the writer close with the final sample count.
        encodeFromFifo(true);
        encode(nullptr);
        try {
            m_writer->finish(m_samplesEncoded);
        } catch (const AppError& e) {
            failWith(-8, "Audio writer failed during finalize", e);
        }
        // fsync runs after the writer has finished, so it flushes the complete file.
        syncOutput();
    }

private:
    void openInput()
    {
        AVFormatContext* in = nullptr;
        const QByteArray path = QFile::encodeName(m_input);
        int rc = avformat_open_input(&in, path.constData(), nullptr, nullptr);
        if (rc < 0)
            throw ffmpegError(rc, QStringLiteral("Cannot open %1").arg(m_input));
        m_in.reset(in);
        rc = avformat_find_stream_info(in, nullptr);
        if (rc < 0)
            throw ffmpegError(rc, QStringLiteral("Cannot read the tracks of %1").arg(m_input));
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                m_streamIndex = int(i);
                break;
            }
        }
        if (m_streamIndex < 0)
            fail(-1, "Input file does not contain an audio track");
        const AVCodecParameters* par = in->streams[m_streamIndex]->codecpar;
        // Without a usable description the track is taken as 48 kHz mono.
        if (par->sample_rate > 0) {
            m_sampleRate = par->sample_rate;
            m_channels = std::max(1, par->ch_layout.nb_channels);
        }

        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec)
            fail(-2, "Cannot attach audio reader output");
        m_decoder.reset(avcodec_alloc_context3(codec));
        if (!m_decoder)
            fail(-2, "Cannot attach audio reader output", AVERROR(ENOMEM));
        rc = avcodec_parameters_to_context(m_decoder.get(), par);
        if (rc >= 0)
            rc = avcodec_open2(m_decoder.get(), codec, nullptr);
        if (rc < 0)
            fail(-2, "Cannot attach audio reader output", rc);
    }

    void openOutput()
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec)
            fail(-3, "Cannot attach audio writer input");
        m_encoder.reset(avcodec_alloc_context3(codec));
        if (!m_encoder)
            fail(-3, "Cannot attach audio writer input", AVERROR(ENOMEM));
        AVCodecContext* enc = m_encoder.get();
        // Planar float is what the FIFO, the converter target and boundSamples all assume, so
        // changing it means changing all three.
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc->sample_rate = m_sampleRate;
        // The encoder's default layout for this channel count is also the converter's target, so
        // every input layout is remapped to it.
        av_channel_layout_default(&enc->ch_layout, m_channels);
        enc->bit_rate = m_bitRate;
        // With a time base of one sample, a frame's pts is simply its sample offset, which is how
        // encodeFromFifo sets it.
        enc->time_base = AVRational{1, m_sampleRate};
        // The container carries the decoder configuration, not the stream.
        enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The encoder's fast search: on speech half the processor time of its
        // two-loop search at the same bit rate, which the encodes made while
        // recording need, with no difference a listener or a recogniser hears
        // at 128 kbit/s (on steady tones it takes more).
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aac_coder", "fast", 0);
        const int rc = avcodec_open2(enc, codec, &options);
        av_dict_free(&options);
        if (rc < 0)
            fail(-3, "Cannot attach audio writer input", rc);

        // Our own MPEG-4 writer: its index is four bytes a packet, so a
        // six-hour recording stays within a few megabytes.
        M4AWriter::AudioConfig config;
        config.sampleRate = m_sampleRate;
        config.channels = m_channels;
        // extradata is filled by avcodec_open2 because of the global-header flag, so the writer
        // can be configured only after the encoder opens.
        config.audioSpecificConfig = QByteArray(reinterpret_cast<const char*>(enc->extradata), enc->extradata_size);
        config.bitRate = m_bitRate;
        config.primingSamples = enc->initial_padding;
        try {
            m_writer = std::make_unique<M4AWriter>(m_output, config);
        } catch (const AppError& e) {
            failWith(-4, "Cannot start audio writer", e);
        }

        // The FIFO starts at one encoder frame and grows on write. 1024 is used when the encoder
        // reports no frame size.
        m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, m_channels, enc->frame_size > 0 ? enc->frame_size : 1024));
        if (!m_fifo)
            fail(-5, "Cannot start audio reader", AVERROR(ENOMEM));
    }

    void receiveDecoded(AVFrame* frame)
    {
        for (;;) {
            const int rc = avcodec_receive_frame(m_decoder.get(), frame);
            // EAGAIN means the decoder wants another packet; EOF comes only after the drain that
            // starts at the end of input.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                fail(-6, "Audio reader failed during transcode", rc);
            ensureConverter(frame);
            // Each decoded frame is converted into the FIFO and released before encoding, so only
            // one decoded frame is held at a time.
            convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame);
            encodeFromFifo(false);
        }
    }

    void ensureConverter(const AVFrame* frame)
    {
        AVChannelLayout inLayout{};
        // A frame with no channel order or no channels gets the default layout for its count, at
        // least mono, so the resampler always has a usable input layout.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
            av_channel_layout_default(&inLayout, std::max(1, frame->ch_layout.nb_channels));
        else
            av_channel_layout_copy(&inLayout, &frame->ch_layout);
        // The converter is rebuilt only when the decoded format, rate or layout changes
        // mid-stream. Otherwise the existing converter, with its buffered samples, carries on.
        const bool same = m_swr && m_swrFormat == frame->format && m_swrRate == frame->sample_rate
            && av_channel_layout_compare(&m_swrLayout, &inLayout) == 0;
        if (same) {
            av_channel_layout_uninit(&inLayout);
            return;
        }
        // Flushing first keeps the old converter's delayed samples, which would otherwise be lost
        // when it is replaced.
        if (m_swr)
            convert(nullptr, 0); // what the old converter still holds
        SwrContext* swr = nullptr;
        int rc = swr_alloc_set_opts2(&swr, &m_encoder->ch_layout, AV_SAMPLE_FMT_FLTP, m_sampleRate, &inLayout,
                                     AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
        if (rc >= 0)
            rc = swr_init(swr);
        if (rc < 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&inLayout);
            fail(-5, "Cannot start audio reader", rc);
        }
        m_swr.reset(swr);
        av_channel_layout_uninit(&m_swrLayout);
        // inLayout is moved into m_swrLayout without uninit, so the member now owns its
        // allocation; the previous layout was released on the line above.
        m_swrLayout = inLayout;
        m_swrFormat = frame->format;
        m_swrRate = frame->sample_rate;
    }

    // Converts `count` input samples (nullptr: flush) into the FIFO. The
    // conversion buffer is kept and only grows, so a long file does not churn
    // the heap once per packet.
    void convert(const uint8_t** input, int count)
    {
        // swr_get_out_samples gives an upper bound on the output for `count` inputs plus the
        // converter's delay. Zero means there is nothing to convert or flush.
        const int capacity = swr_get_out_samples(m_swr.get(), count);
        if (capacity <= 0)
            return;
        // For example, a 1152-sample packet resampled from 44100 to 48000 needs about 1254 slots
        // plus the delay. The buffer is reallocated only when a larger bound appears.
        if (capacity > m_convertCapacity) {
            freeConvertBuffer();
            const int rc = av_samples_alloc_array_and_samples(&m_convertPlanes, nullptr, m_channels, capacity,
                                                              AV_SAMPLE_FMT_FLTP, 0);
            if (rc < 0)
                fail(-6, "Audio reader failed during transcode", rc);
            m_convertCapacity = capacity;
        }
        const int converted = swr_convert(m_swr.get(), m_convertPlanes, capacity, input, count);
        if (converted < 0)
            fail(-6, "Audio reader failed during transcode", converted);
        if (converted > 0) {
            const int rc = av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(m_convertPlanes), converted);
            if (rc < 0)
                fail(-6, "Audio reader failed during transcode", rc);
        }
    }

    void freeConvertBuffer()
    {
        if (m_convertPlanes) {
            // The planes share one sample allocation held by the first pointer, so that pointer is
            // freed first and then the pointer array.
            av_freep(&m_convertPlanes[0]);
            av_freep(&m_convertPlanes);
        }
        m_convertCapacity = 0;
    }

    void encodeFromFifo(bool flushPartial)
    {
        const int frameSize = m_encoder->frame_size > 0 ? m_encoder->frame_size : 1024;
        // Without flushPartial, only full frames leave the FIFO; with it, the remainder goes out
        // as one shorter last frame. For example, 2500 samples with 1024-sample frames become
        // 1024, 1024 and 452.
        while (av_audio_fifo_size(m_fifo.get()) >= frameSize
               || (flushPartial && av_audio_fifo_size(m_fifo.get()) > 0)) {
            const int n = std::min(frameSize, av_audio_fifo_size(m_fifo.get()));
            AVFrame* frame = encoderFrame(n);
            // A FIFO that yields fewer samples than it just reported holding is treated as an
            // internal error.
            if (av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), n) < n)
                fail(-9, "Audio writer rejected a sample buffer", AVERROR_BUG);
            for (int c = 0; c < m_channels; ++c)
                boundSamples(reinterpret_cast<float*>(frame->extended_data[c]), n);
            frame->pts = m_samplesEncoded;
            m_samplesEncoded += n;
            encode(frame);
        }
    }

    // One frame reused for every encode; a new buffer only when the encoder
    // still holds the old one or the size changes (the last, partial frame).
    AVFrame* encoderFrame(int samples)
    {
        if (!m_frame) {
            m_frame.reset(av_frame_alloc());
            if (!m_frame)
                fail(-9, "Audio writer rejected a sample buffer", AVERROR(ENOMEM));
        }
        AVFrame* frame = m_frame.get();
        int rc = 0;
        // A fresh buffer is needed when none exists or the sample count changes. Otherwise
        // make_writable copies the buffer only if the encoder still references it.
        if (!frame->buf[0] || frame->nb_samples != samples) {
            av_frame_unref(frame);
            frame->nb_samples = samples;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = m_sampleRate;
            rc = av_channel_layout_copy(&frame->ch_layout, &m_encoder->ch_layout);
            if (rc >= 0)
                rc = av_frame_get_buffer(frame, 0);
        } else {
            rc = av_frame_make_writable(frame);
        }
        if (rc < 0)
            fail(-9, "Audio writer rejected a sample buffer", rc);
        return frame;
    }

    void encode(const AVFrame* frame)
    {
        int rc = avcodec_send_frame(m_encoder.get(), frame);
        // EOF on a null frame means the encoder was already drained, which is not an error.
        if (rc < 0 && !(rc == AVERROR_EOF && !frame))
            fail(-9, "Audio writer rejected a sample buffer", rc);
        if (!m_packet) {
            m_packet.reset(av_packet_alloc());
            if (!m_packet)
                fail(-9, "Audio writer rejected a sample buffer", AVERROR(ENOMEM));
        }
        AVPacket* packet = m_packet.get();
        for (;;) {
            rc = avcodec_receive_packet(m_encoder.get(), packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return;
            if (rc < 0)
                fail(-9, "Audio writer rejected a sample buffer", rc);
            try {
                m_writer->writePacket(packet->data, packet->size, packet->duration);
            } catch (const AppError& e) {
                // The packet is unreferenced here because the throw from failWith skips the unref
                // below.
                av_packet_unref(packet);
                failWith(-9, "Audio writer rejected a sample buffer", e);
            }
            av_packet_unref(packet);
        }
    }

    // The capture tracks are deleted once their encodes exist: make sure the
    // encodes are on disk first.
    void syncOutput()
    {
        // The output is reopened by name only to fsync it; a read-only descriptor is enough for
        // fsync on Linux.
        const int fd = ::open(QFile::encodeName(m_output).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) {
            // errno is saved before close, which could overwrite it.
            const int err = errno;
            if (fd >= 0)
                ::close(fd);
            fail(-8, "Audio writer failed during finalize", AVERROR(err));
        }
        ::close(fd);
    }

    QString m_input;
    QString m_output;
    qint64 m_bitRate;
    AudioFrameSource* m_source = nullptr;
    int m_sampleRate = 48000;
    int m_channels = 1;
    int m_streamIndex = -1;
    std::unique_ptr<AVFormatContext, InputDeleter> m_in;
    std::unique_ptr<M4AWriter> m_writer;
    std::unique_ptr<AVCodecContext, CodecDeleter> m_decoder;
    std::unique_ptr<AVCodecContext, CodecDeleter> m_encoder;
    std::unique_ptr<SwrContext, SwrDeleter> m_swr;
    std::unique_ptr<AVAudioFifo, FifoDeleter> m_fifo;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    std::unique_ptr<AVPacket, PacketDeleter> m_packet;
    uint8_t** m_convertPlanes = nullptr;
    int m_convertCapacity = 0;
    AVChannelLayout m_swrLayout{};
    int m_swrFormat = -1;
    int m_swrRate = 0;
    // Counts the samples handed to the encoder so far. It sets each frame's pts and is the total
    // passed to the writer.
    qint64 m_samplesEncoded = 0;

public:
    ~Transcode()
    {
        // The conversion buffer and the copied layout are not held by a unique_ptr, so they are
        // released by hand.
        freeConvertBuffer();
        av_channel_layout_uninit(&m_swrLayout);
    }
};

namespace {
void prepare(const QString& outputURL)
{
    // FFmpeg's informational chatter (encoder statistics) is not for our users;
    // failures reach them through the errors thrown here.
    static std::once_flag quiet;
    // call_once lowers the process-wide FFmpeg log level once, and only when it is above error
    // level, so a stricter setting made elsewhere is kept.
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
    const QByteArray output = QFile::encodeName(outputURL);
    // Any old output is removed first. A missing file (ENOENT) is fine; any other failure stops
    // the encode before it starts.
    if (::unlink(output.constData()) != 0 && errno != ENOENT)
        throw posixError(errno, QStringLiteral("Cannot remove %1").arg(outputURL));
}
} // namespace

void transcodeToAAC(const QString& inputURL, const QString& outputURL, qint64 bitRate)
{
    prepare(outputURL);
    Transcode(inputURL, outputURL, bitRate).run();
}

void transcodeToAAC(AudioFrameSource& source, const QString& outputURL, qint64 bitRate)
{
    prepare(outputURL);
    Transcode(source, outputURL, bitRate).run();
}

void transcodeToAAC(AudioFileReader& source, const QString& outputURL, qint64 bitRate)
{
    // The mono adapter lives on this stack frame, which is enough because the encode completes
    // before the call returns.
    MonoReaderSource mono(source);
    transcodeToAAC(static_cast<AudioFrameSource&>(mono), outputURL, bitRate);
}

StreamEncoder::StreamEncoder(const QString& outputURL, double sampleRate, int channels, qint64 bitRate)
{
    prepare(outputURL);
    m_transcode = std::make_unique<Transcode>(outputURL, bitRate);
    // begin sets up the encoder, writer and FIFO now, so append can push samples immediately.
    m_transcode->begin(sampleRate, channels);
}

StreamEncoder::~StreamEncoder() = default;

void StreamEncoder::append(float* const* planes, qint64 frames)
{
    m_transcode->push(planes, frames);
    // Only positive frame counts are added, matching push, which ignores zero or negative ones.
    m_frames += std::max<qint64>(0, frames);
}

void StreamEncoder::finish()
{
    // Throws when no frames were ever appended, as well as on any writer or sync failure.
    m_transcode->finish();
}

} // namespace kestrova::AudioTranscoder
