#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace kestrova {

// Where the audio of a WAV capture track lies, read from its chunks without
// changing the file. A track whose writer died keeps a header that may lag behind
// the audio by up to the writer's sync interval: when the data chunk is the last
// chunk, `frames` counts every whole frame up to the end of the file, which may be
// more than the header's `headerFrames`. Bytes after the data chunk that start
// another chunk (a LIST chunk, even one cut short) are never counted as audio.
struct CaptureTrackLayout {
    quint16 formatTag = 0; // 1 integer PCM, 3 IEEE float; an extensible header's sub-format
    int channels = 0;
    qint64 sampleRate = 0;
    int bitsPerSample = 0;
    int blockAlign = 0;
    qint64 dataOffset = 0; // file offset of the first frame
    qint64 headerFrames = 0; // whole frames the data chunk's size claims and the file holds
    qint64 frames = 0; // whole frames present: headerFrames plus what the header missed

    qint64 recoveredFrames() const { return frames - headerFrames; }
};

// The layout of a RIFF/WAVE file with a "fmt " and a "data" chunk; nothing for
// anything else. Throws the system's error when the file cannot be opened or read.
std::optional<CaptureTrackLayout> inspectCaptureTrack(const QString& path);

// Empty when the layout is what the capture writes (32-bit IEEE float, one
// channel, `sampleRate` Hz); otherwise what differs, in plain words.
QString captureTrackFormatProblem(const CaptureTrackLayout& layout, qint64 sampleRate);

} // namespace kestrova
