/*
 * Adapts file readers into float planes for the encoder. A single reader becomes one mono plane;
 * the two capture tracks become a left/right pair, padded with silence to the longer track. Both
 * return zero once nothing remains, which ends the encode loop.
 */
#include "recording/AudioFrameSource.h"

#include "recording/AudioFileReader.h"
#include "recording/StereoMerger.h"

#include <algorithm>

namespace kestrova {

double MonoReaderSource::sampleRate() const
{
    return m_reader.sampleRate();
}

qint64 MonoReaderSource::read(qint64 frames, std::vector<std::vector<float>>& planes)
{
    planes.resize(1);
    // The request is capped at what the reader has left, so readMonoChunk is never asked to read
    // past the end. A request of zero or less also ends up here with no output.
    const qint64 want = std::min(frames, m_reader.length() - m_reader.framePosition());
    if (want <= 0) {
        planes[0].clear();
        return 0;
    }
    planes[0] = StereoMerger::readMonoChunk(m_reader, quint32(want));
    return qint64(planes[0].size());
}

CaptureTracksStereoSource::CaptureTracksStereoSource(const QString& micURL, const CaptureTrackLayout& mic,
                                                     const QString& systemURL, const CaptureTrackLayout& system,
                                                     qint64 sampleRate)
    : m_mic(std::make_unique<AudioFileReader>(micURL, mic, double(sampleRate)))
    , m_system(std::make_unique<AudioFileReader>(systemURL, system, double(sampleRate)))
    , m_sampleRate(sampleRate)
{
}

CaptureTracksStereoSource::~CaptureTracksStereoSource() = default;

qint64 CaptureTracksStereoSource::read(qint64 frames, std::vector<std::vector<float>>& planes)
{
    planes.resize(2);
    // Chunked as the merge chunks, so a track that ends early (shorter than
    // its layout said) is padded exactly where the merge pads it.
    const qint64 micRemaining = std::max<qint64>(0, m_mic->length() - m_mic->framePosition());
    const qint64 systemRemaining = std::max<qint64>(0, m_system->length() - m_system->framePosition());
    // For example, asked for 4096 frames with 10000 mic and 3000 system frames left, the chunk is
    // 4096 if chunkFrames allows it. The system plane reads 3000 frames and the resizes below pad
    // the last 1096 with zeros, as they do for any short read.
    const qint64 chunk = std::min({frames, StereoMerger::chunkFrames, std::max(micRemaining, systemRemaining)});
    if (chunk <= 0) {
        planes[0].clear();
        planes[1].clear();
        return 0;
    }
    planes[0] = StereoMerger::readMonoChunk(*m_mic, quint32(std::min(micRemaining, chunk)));
    planes[1] = StereoMerger::readMonoChunk(*m_system, quint32(std::min(systemRemaining, chunk)));
    planes[0].resize(std::size_t(chunk), 0.0f);
    planes[1].resize(std::size_t(chunk), 0.0f);
    return chunk;
}

} // namespace kestrova
