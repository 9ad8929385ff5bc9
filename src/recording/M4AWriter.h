#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <vector>

namespace kestrova {

// Writes encoded AAC packets into a plain MPEG-4 audio file (".m4a", not
// fragmented): "ftyp", one "mdat" with every packet in order, then "moov" with
// the sample tables. Per packet only its size is kept (4 bytes), and those go to
// an unnamed temporary file in blocks, so memory stays flat however long the
// recording (a general muxer keeps tens of bytes per packet in memory). Chunk
// offsets (one per 64 packets) are kept as the packets arrive.
//
// Errors are AppError of the system ("POSIX") for file operations.
class M4AWriter {
public:
    struct AudioConfig {
        int sampleRate = 48000;
        int channels = 1;
        QByteArray audioSpecificConfig; // the encoder's extradata
        qint64 bitRate = 0;
        // Encoder delay in samples at the start of the stream, skipped on playback.
        int primingSamples = 0;
    };

    // Creates (replaces) the file and writes the header. `sizeBlockBytes`: how
    // much of the sample-size table is held before it goes to the temporary file.
    M4AWriter(const QString& path, AudioConfig config, qsizetype sizeBlockBytes = 64 * 1024);
    ~M4AWriter();
    M4AWriter(const M4AWriter&) = delete;
    M4AWriter& operator=(const M4AWriter&) = delete;

    // One packet covering `durationSamples` samples of the stream.
    void writePacket(const uint8_t* data, int size, qint64 durationSamples);
    // Completes the file: `playableSamples` is the length of the source audio
    // (the packets also cover the encoder's priming and final padding).
    void finish(qint64 playableSamples);

    const QString& path() const { return m_path; }

private:
    void write(const char* data, qint64 size);
    void flush();
    void spillSizes();
    void copySpilledSizes();
    // The "moov" box without its sample sizes, which belong at m_stszGapAt.
    QByteArray movieBox(qint64 playableSamples);

    QString m_path;
    AudioConfig m_config;
    int m_fd = -1;
    QByteArray m_buffer;
    qint64 m_mdatStart = 0; // offset of the mdat header
    qint64 m_dataBytes = 0;
    qint64 m_mediaSamples = 0;
    // The sample sizes, big-endian as the file holds them: the latest block
    // here, earlier ones in the unnamed file m_sizesFd (opened when first needed).
    QByteArray m_sizeBlock;
    qsizetype m_sizeBlockBytes = 0;
    int m_sizesFd = -1;
    qint64 m_sampleCount = 0;
    std::vector<uint64_t> m_chunkOffsets;
    // Runs of equal packet durations: (count, duration).
    std::vector<std::pair<uint32_t, uint32_t>> m_durations;
    uint32_t m_largestPacket = 0;
    qsizetype m_stszGapAt = 0;
    bool m_finished = false;
};

} // namespace kestrova
