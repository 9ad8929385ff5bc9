#pragma once

#include "common/TestAudio.h"

#include <QString>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>
#include <sndfile.h>
#include <vector>

namespace kestrova::test {

struct WavContents {
    int sampleRate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples; // interleaved, as libsndfile converts them
    bool ok = false;
};

inline WavContents readWav(const QString& path)
{
    WavContents out;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!f)
        return out;
    out.sampleRate = info.samplerate;
    out.channels = info.channels;
    out.format = info.format;
    out.samples.resize(std::size_t(info.frames * info.channels));
    sf_readf_float(f, out.samples.data(), info.frames);
    sf_close(f);
    out.ok = true;
    return out;
}

// Writes a WAV file of the given libsndfile format from interleaved float samples.
inline bool writeWav(const QString& path, const std::vector<float>& interleaved, int channels, int sampleRate,
                     int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, bool rawIntegers = false)
{
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.toLocal8Bit().constData(), SFM_WRITE, &info);
    if (!f)
        return false;
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // rawIntegers: the floats are integer sample values (32767.0 is stored as 32767).
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, rawIntegers ? SF_FALSE : SF_TRUE);
    const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
    const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
    sf_close(f);
    return ok;
}

// Runs `write` in a child process and, once it has returned, kills the child with
// SIGKILL, so nothing the writer would do on close or exit happens. Returns
// whether the child was killed that way.
inline bool runInChildThenKill(const std::function<void()>& write)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ::close(fds[0]);
        write();
        const char ready = 'r';
        (void)!::write(fds[1], &ready, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char ready = 0;
    const bool wrote = ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return wrote && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

} // namespace kestrova::test
