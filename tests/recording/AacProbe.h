/*
 * Opens an encoded audio file with FFmpeg, takes the stream parameters of its single stream, and
 * decodes every packet into one float vector per channel. Tests use this to check what an encoder
 * wrote: container, codec, rate, channel count, bit rate, duration and the decoded audio itself.
 * On a file that cannot be opened or that holds any number of streams other than one, the result
 * comes back with ok false and no samples.
 */
#pragma once

#include <QFile>
#include <QString>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kestrova::test {

// What FFmpeg reads back from an encoded file, decoded to float per channel.
struct DecodedAudio {
    // True only when the decoder's output was planar float, the layout the sample copy reads.
    bool ok = false;
    QString container;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
    qint64 bitRate = 0;
    double durationSeconds = 0;
    std::vector<std::vector<float>> channelSamples;
};

inline DecodedAudio decodeAudioFile(const QString& path)
{
    DecodedAudio out;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams != 1) {
        avformat_close_input(&in);
        return out;
    }
    AVStream* st = in->streams[0];
    out.container = QString::fromLatin1(in->iformat->name);
    out.codec = st->codecpar->codec_id;
    out.sampleRate = st->codecpar->sample_rate;
    out.channels = st->codecpar->ch_layout.nb_channels;
    out.bitRate = st->codecpar->bit_rate;
    // The container duration is in AV_TIME_BASE units (microseconds); when it is unknown or not
    // positive it is reported as 0.
    out.durationSeconds = in->duration > 0 ? double(in->duration) / AV_TIME_BASE : 0;
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    avcodec_open2(dec, codec, nullptr);
    out.channelSamples.resize(std::size_t(out.channels));
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Pulls every frame the decoder has ready and appends each channel's plane to that channel's
    // vector. Each plane is read as nb_samples floats.
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            for (int c = 0; c < out.channels; ++c) {
                const float* p = reinterpret_cast<const float*>(frame->extended_data[c]);
                out.channelSamples[std::size_t(c)].insert(out.channelSamples[std::size_t(c)].end(), p,
                                                          p + frame->nb_samples);
            }
        }
    };
    while (av_read_frame(in, pkt) >= 0) {
        avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        drain();
    }
    // A null packet flushes the decoder, so frames it still holds after the last packet are
    // appended by the drain that follows.
    avcodec_send_packet(dec, nullptr);
    drain();
    out.ok = dec->sample_fmt == AV_SAMPLE_FMT_FLTP;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&in);
    return out;
}

} // namespace kestrova::test
