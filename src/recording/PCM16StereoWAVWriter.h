#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <vector>

namespace kestrova {

// Writes a canonical 16-bit PCM stereo WAV file: a 44-byte header (zeros until
// finalizeFile() writes the real one) followed by interleaved frames. One merge
// owns one writer; it is not shared between threads.
//
// Errors have the domain "StereoMerger": -20 open, -23 placeholder, -24 append
// when closed, -25 short write, -21 seek, -22 header write, -26 finalize when
// closed, -27 the data would not fit the header's 32-bit sizes.
class PCM16StereoWAVWriter {
public:
    static constexpr int headerSize = 44;
    // 36 + 4 × frames must fit in an unsigned 32-bit field.
    static constexpr qint64 maximumFrames = (qint64(0xFFFFFFFFu) - 36) / 4;

    PCM16StereoWAVWriter(const QString& url, qint64 sampleRate);
    ~PCM16StereoWAVWriter();
    PCM16StereoWAVWriter(const PCM16StereoWAVWriter&) = delete;
    PCM16StereoWAVWriter& operator=(const PCM16StereoWAVWriter&) = delete;

    // Appends `frameCount` frames; a channel shorter than that continues with silence.
    void append(const std::vector<float>& left, const std::vector<float>& right, qint64 frameCount);
    void finalizeFile();

    qint64 framesWritten() const { return m_framesWritten; }
    qint64 sampleRate() const { return m_sampleRate; }
    bool isOpen() const { return m_file != nullptr; }

    // The float-to-16-bit conversion: full scale ±32767, ties away from zero, NaN
    // becomes 32767.
    static qint16 convertSample(float x);
    // The 44 header bytes for a file of `frames` frames.
    static QByteArray header(qint64 sampleRate, qint64 frames);

private:
    std::FILE* m_file = nullptr;
    qint64 m_sampleRate;
    qint64 m_framesWritten = 0;
    std::vector<char> m_buffer;
};

} // namespace kestrova
