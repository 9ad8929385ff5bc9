#pragma once

#include "foundation/AppError.h"

#include <QString>

namespace kestrova {

// Errors of the system's own file operations keep their own domain and code:
// domain "POSIX", the errno value, and the system's text after `context`.
AppError posixError(int err, const QString& context = {});

// A libsndfile failure: domain "libsndfile", its error number and text.
// `file` may be null (an open that failed).
AppError sndfileError(void* file, const QString& context = {});

// An FFmpeg failure: domain "FFmpeg", its AVERROR code and text.
AppError ffmpegError(int averror, const QString& context = {});

// FFmpeg's own text for an AVERROR code.
QString ffmpegErrorText(int averror);

} // namespace kestrova
