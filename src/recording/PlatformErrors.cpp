/*
 * Builds AppError values for failures from the POSIX layer, libsndfile and FFmpeg. Each keeps its
 * library's own error code and text under its own domain, with an optional context put in front.
 */
#include "recording/PlatformErrors.h"

#include <cstring>
#include <sndfile.h>

extern "C" {
#include <libavutil/error.h>
}

namespace kestrova {

namespace {
QString withContext(const QString& context, const QString& text)
{
    // An empty context gives the bare text. Otherwise the result is "context: text", for example
    // "Cannot open x: " followed by the system's message.
    return context.isEmpty() ? text : context + QStringLiteral(": ") + text;
}
} // namespace

AppError posixError(int err, const QString& context)
{
    return AppError(QStringLiteral("POSIX"), err, withContext(context, QString::fromLocal8Bit(std::strerror(err))));
}

AppError sndfileError(void* file, const QString& context)
{
    auto* sf = static_cast<SNDFILE*>(file);
    return AppError(QStringLiteral("libsndfile"), sf_error(sf), withContext(context, QString::fromUtf8(sf_strerror(sf))));
}

QString ffmpegErrorText(int averror)
{
    // The buffer is sized by FFmpeg's own maximum error-string length and zero-filled before
    // av_strerror writes into it.
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

AppError ffmpegError(int averror, const QString& context)
{
    return AppError(QStringLiteral("FFmpeg"), averror, withContext(context, ffmpegErrorText(averror)));
}

} // namespace kestrova
