/*
 * Turns an uploaded audio file into 16-bit samples at a chosen rate using FFmpeg: it opens the
 * container, picks the best audio stream, decodes its packets into frames and passes each frame
 * through a resampler that keeps the first two input channels on separate tracks. Each FFmpeg
 * object is held by a unique_ptr with its matching free function, so every AudioDecodeError thrown
 * releases what was opened so far. Decoding ends by flushing first the decoder and then the
 * resampler, so samples held inside either reach the output.
 */
#include "AudioDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace kestrova::devstack {

namespace {

// Turns an FFmpeg error code into its message text for the exceptions below.
std::string avError(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// FFmpeg's free functions take the address of the pointer; each deleter passes the address of its
// own parameter so unique_ptr can use them.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

} // namespace

DecodedAudio decodeAudioFile(const std::string& path, int sampleRate)
{
    AVFormatContext* rawFormat = nullptr;
    int rc = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
    if (rc < 0)
        throw AudioDecodeError("Cannot open audio: " + avError(rc));
    // Ownership starts only after a successful open; on failure there is no context to close.
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        throw AudioDecodeError("Cannot read audio stream info: " + avError(rc));

    const AVCodec* codec = nullptr;
    // Picks the stream FFmpeg ranks best for audio and fills codec with its decoder; packets from
    // any other stream are skipped in the read loop.
    const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec)
        throw AudioDecodeError("No audio stream in the upload");
    std::unique_ptr<AVCodecContext, CodecFreer> decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), format->streams[stream]->codecpar);
    if ((rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        throw AudioDecodeError("Cannot open audio decoder: " + avError(rc));

    const int inChannels = decoder->ch_layout.nb_channels;
    if (inChannels <= 0)
        throw AudioDecodeError("Audio has no channels");
    // One input channel gives mono, two or more give stereo: a six-channel file keeps channels 0
    // and 1 and drops the rest.
    const int outChannels = inChannels >= 2 ? 2 : 1;

    // Keep the first two channels apart (no down-mix): a matrix that maps input
    // channel i to output channel i only.
    AVChannelLayout inLayout{};
    av_channel_layout_copy(&inLayout, &decoder->ch_layout);
    // A layout with unspecified order is replaced by the default layout for that channel count, so
    // the resampler gets a named layout.
    if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, inChannels);
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, outChannels);
    SwrContext* rawSwr = nullptr;
    rc = swr_alloc_set_opts2(&rawSwr, &outLayout, AV_SAMPLE_FMT_S16P, sampleRate, &inLayout,
                             decoder->sample_fmt, decoder->sample_rate, 0, nullptr);
    std::unique_ptr<SwrContext, SwrFreer> swr(rawSwr);
    // The layouts are released before the result check, so they are freed on the failure path too.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0 || !swr)
        throw AudioDecodeError("Cannot set up resampler: " + avError(rc));
    // Rows are outputs, each inChannels wide: with 6 inputs and 2 outputs, all 12 entries are zero
    // except index 0 (input 0 to output 0) and index 7 (input 1 to output 1). The matrix must be
    // set before swr_init.
    std::vector<double> matrix(std::size_t(outChannels) * inChannels, 0.0);
    for (int o = 0; o < outChannels; ++o)
        matrix[std::size_t(o) * inChannels + o] = 1.0;
    swr_set_matrix(swr.get(), matrix.data(), inChannels);
    if ((rc = swr_init(swr.get())) < 0)
        throw AudioDecodeError("Cannot start resampler: " + avError(rc));

    DecodedAudio out;
    out.sampleRate = sampleRate;
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());

    auto convert = [&](const AVFrame* in) {
        const int inSamples = in ? in->nb_samples : 0;
        // Room for what this frame yields plus what the resampler still holds, with 32 samples of
        // margin; for a null frame this asks only for the buffered tail.
        const int capacity = swr_get_out_samples(swr.get(), inSamples) + 32;
        if (capacity <= 0)
            return;
        // Planar output: l and r are the two planes. For mono, r stays empty and only the first
        // plane is written.
        std::vector<std::int16_t> l(capacity), r(outChannels == 2 ? capacity : 0);
        uint8_t* planes[2] = {reinterpret_cast<uint8_t*>(l.data()), reinterpret_cast<uint8_t*>(r.data())};
        const int produced = swr_convert(swr.get(), planes, capacity,
                                         in ? const_cast<const uint8_t**>(in->extended_data) : nullptr, inSamples);
        if (produced < 0)
            throw AudioDecodeError("Resampling failed: " + avError(produced));
        out.left.insert(out.left.end(), l.begin(), l.begin() + produced);
        if (outChannels == 2)
            out.right.insert(out.right.end(), r.begin(), r.begin() + produced);
    };
    auto drain = [&] {
        for (;;) {
            const int got = avcodec_receive_frame(decoder.get(), frame.get());
            // EAGAIN means the decoder wants more packets, and EOF means it is fully drained; both
            // end this round without error.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return;
            if (got < 0)
                throw AudioDecodeError("Audio decoding failed: " + avError(got));
            convert(frame.get());
            av_frame_unref(frame.get());
        }
    };

    while ((rc = av_read_frame(format.get(), packet.get())) >= 0) {
        if (packet->stream_index == stream) {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                av_packet_unref(packet.get());
                throw AudioDecodeError("Audio decoding failed: " + avError(sent));
            }
            drain();
        }
        av_packet_unref(packet.get());
    }
    // The read loop must stop at end of file; any other negative code is a read failure.
    if (rc != AVERROR_EOF)
        throw AudioDecodeError("Cannot read audio: " + avError(rc));
    // A null packet puts the decoder into draining, so the next drain collects its last frames
    // before the resampler is flushed.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    convert(nullptr); // flush the resampler
    return out;
}

} // namespace kestrova::devstack
