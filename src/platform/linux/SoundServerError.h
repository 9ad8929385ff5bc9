#pragma once

#include "foundation/AppError.h"

namespace kestrova {

// An error of the sound server, with the server's own error code and text.
class SoundServerError : public AppError {
public:
    static constexpr const char* kDomain = "PulseAudio";

    // `code` is a libpulse error number (PA_ERR_*); the message is `what` followed
    // by the server's text for that code, so the user sees what was missing.
    SoundServerError(int code, const QString& what);
    // A fault found by us (no server code), e.g. a missing monitor.
    static SoundServerError missing(const QString& message);

private:
    SoundServerError(int code, const QString& message, bool);
};

} // namespace kestrova
