#pragma once

#include <QString>
#include <QtGlobal>
#include <memory>

namespace kestrova {

class AudioFileReader;
class AudioFrameSource;

// Compresses one audio file into AAC in an MPEG-4 audio (".m4a") container with
// FFmpeg's own AAC encoder, keeping the input's sample rate and channel count.
// Streams packet by packet, so memory stays bounded whatever the length.
namespace AudioTranscoder {

// Blocks until done; call it off the main thread. An existing output is
// replaced and the finished output is synced to disk. Errors: domain
// "AudioTranscoder" -1 "Input file does not contain an audio track", -2 "Cannot
// attach audio reader output" (no decoder), -3 "Cannot attach audio writer input"
// (encoder set-up), -4 "Cannot start audio writer", -5 "Cannot start audio
// reader" (sample conversion set-up), -6 "Audio reader failed during transcode",
// -8 "Audio writer failed during finalize", -9 "Audio writer rejected a sample
// buffer", -10 "Input audio track holds no samples" (its encode would have no
// audio stream); FFmpeg's text follows the message after ": " where it names a cause.
// Failures to delete the old output or to open the input keep their own domain
// ("POSIX", "FFmpeg"). After a failure the output may exist and be incomplete.
// Samples are bounded before encoding as a 16-bit intermediate would bound them
// (non-finite: 0; beyond full scale: clipped).
void transcodeToAAC(const QString& inputURL, const QString& outputURL, qint64 bitRate);

// The same from a source's frames, in its rate and channel count. Fails with -1
// when the source has no usable rate or channel count.
void transcodeToAAC(AudioFrameSource& source, const QString& outputURL, qint64 bitRate);

// The same from a reader's remaining frames, averaged to mono (a capture track
// read as the merge reads it). Fails with -1 when the reader has no usable rate.
void transcodeToAAC(AudioFileReader& source, const QString& outputURL, qint64 bitRate);

class Transcode;

// The same encode fed frames as they come (one float plane per channel): the
// same encoder, bounds and container, so the same frames give the same file
// however they are split. Errors as transcodeToAAC; finish() fails with -10
// when nothing was appended.
class StreamEncoder {
public:
    // Creates (replaces) `outputURL`.
    StreamEncoder(const QString& outputURL, double sampleRate, int channels, qint64 bitRate);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    void append(float* const* planes, qint64 frames);
    // Completes the file and syncs it to disk.
    void finish();
    qint64 framesAppended() const { return m_frames; }

private:
    std::unique_ptr<Transcode> m_transcode;
    qint64 m_frames = 0;
};

} // namespace AudioTranscoder

} // namespace kestrova
