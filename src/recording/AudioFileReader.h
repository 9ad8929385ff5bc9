#pragma once

#include "recording/CapturedAudioBuffer.h"

#include <QString>
#include <QtGlobal>
#include <vector>

namespace kestrova {

struct CaptureTrackLayout;

// Sequential reader of an audio file through libsndfile, reporting what the merge
// needs: rate, channels, sample format, length and read position in frames.
// 16- and 32-bit integer files are read as integers (so the merge applies its own
// scales); every other encoding libsndfile knows is read as 32-bit float.
class AudioFileReader {
public:
    // Throws the platform's error when the file cannot be opened or read as audio.
    explicit AudioFileReader(const QString& url);
    // Reads the frames `layout` locates as 32-bit float mono at `sampleRate`, the
    // way the capture writes them, whatever the header's size fields say (a cut
    // tail, a header that lagged behind). The layout must be 4-byte mono frames.
    AudioFileReader(const QString& url, const CaptureTrackLayout& layout, double sampleRate);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    double sampleRate() const { return m_sampleRate; }
    int channelCount() const { return m_channels; }
    CapturedSampleFormat sampleFormat() const { return m_format; }
    qint64 length() const { return m_length; }
    qint64 framePosition() const { return m_position; }

    // Reads up to `frames` interleaved frames at the read position into `storage`
    // and describes them; the position advances by the frames read.
    CapturedAudioBuffer read(qint64 frames, std::vector<char>& storage);

private:
    QString m_url;
    void* m_file = nullptr; // SNDFILE*
    int m_fd = -1; // reading a capture track's frames directly
    qint64 m_dataOffset = 0;
    double m_sampleRate = 0;
    int m_channels = 0;
    CapturedSampleFormat m_format = CapturedSampleFormat::float32;
    qint64 m_length = 0;
    qint64 m_position = 0;
};

} // namespace kestrova
