#include "recording/EncodedAudioCheck.h"

#include "foundation/AppError.h"
#include "recording/PlatformErrors.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kestrova {

namespace {
[[noreturn]] void mismatch(const QString& path, const QString& what)
{
    throw AppError(QStringLiteral("AudioTranscoder"), -11,
                   QStringLiteral("Encoded audio does not match its source: %1: %2").arg(QFileInfo(path).fileName(), what));
}
} // namespace

void verifyEncodedAudio(const QString& path, int channels, int sampleRate, double seconds)
{
    AVFormatContext* in = nullptr;
    int rc = avformat_open_input(&in, QFile::encodeName(path).constData(), nullptr, nullptr);
    if (rc < 0)
        mismatch(path, QStringLiteral("cannot be opened (%1)").arg(ffmpegErrorText(rc)));
    struct Closer {
        AVFormatContext*& c;
        ~Closer() { avformat_close_input(&c); }
    } closer{in};
    rc = avformat_find_stream_info(in, nullptr);
    if (rc < 0)
        mismatch(path, QStringLiteral("cannot be read (%1)").arg(ffmpegErrorText(rc)));
    const AVStream* audio = nullptr;
    int audioStreams = 0;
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
    if (par->ch_layout.nb_channels != channels)
        mismatch(path, QStringLiteral("%1 channels, expected %2").arg(par->ch_layout.nb_channels).arg(channels));
    if (par->sample_rate != sampleRate)
        mismatch(path, QStringLiteral("%1 Hz, expected %2 Hz").arg(par->sample_rate).arg(sampleRate));
    double duration = -1;
    if (audio->duration != AV_NOPTS_VALUE && audio->duration >= 0)
        duration = double(audio->duration) * av_q2d(audio->time_base);
    else if (in->duration != AV_NOPTS_VALUE && in->duration >= 0)
        duration = double(in->duration) / AV_TIME_BASE;
    const double tolerance = 2048.0 / sampleRate;
    if (duration < 0 || std::fabs(duration - seconds) > tolerance)
        mismatch(path, QStringLiteral("lasts %1 s, expected %2 s")
                           .arg(QString::asprintf("%.3f", duration), QString::asprintf("%.3f", seconds)));
}

} // namespace kestrova
