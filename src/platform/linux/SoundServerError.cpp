/*
 * Builds errors in the PulseAudio domain: a libpulse code gets the server's text after our
 * context, while faults found locally keep our message unchanged.
 */
#include "platform/linux/SoundServerError.h"

#include <pulse/def.h>
#include <pulse/error.h>

namespace kestrova {

namespace {
QString describe(int code, const QString& what)
{
    const QString server = QString::fromUtf8(pa_strerror(code));
    return what.isEmpty() ? server : what + QStringLiteral(": ") + server;
}
} // namespace

SoundServerError::SoundServerError(int code, const QString& what)
    : AppError(QString::fromLatin1(kDomain), code, describe(code, what))
{
}

// The unnamed bool only selects this overload, so `message` is stored as given rather than passed
// through describe().
SoundServerError::SoundServerError(int code, const QString& message, bool)
    : AppError(QString::fromLatin1(kDomain), code, message)
{
}

SoundServerError SoundServerError::missing(const QString& message)
{
    return SoundServerError(PA_ERR_NOENTITY, message, true);
}

} // namespace kestrova
