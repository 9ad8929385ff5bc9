#pragma once

#include "recording/TrackRecovery.h"

#include <QString>
#include <QtGlobal>
#include <memory>
#include <vector>

namespace kestrova {

class AudioFileReader;

// Frames for an encode, read in order as one float plane per channel.
class AudioFrameSource {
public:
    virtual ~AudioFrameSource() = default;
    virtual double sampleRate() const = 0;
    virtual int channelCount() const = 0;
    // Up to `frames` frames into `planes` (channelCount() vectors, each resized
    // to the frames delivered); 0 at the end.
    virtual qint64 read(qint64 frames, std::vector<std::vector<float>>& planes) = 0;
};

// A reader's remaining frames averaged to mono.
class MonoReaderSource final : public AudioFrameSource {
public:
    explicit MonoReaderSource(AudioFileReader& reader)
        : m_reader(reader)
    {
    }
    double sampleRate() const override;
    int channelCount() const override { return 1; }
    qint64 read(qint64 frames, std::vector<std::vector<float>>& planes) override;

private:
    AudioFileReader& m_reader;
};

// The session's two capture tracks as the merge pairs them: microphone left,
// system audio right, as long as the longer track, the shorter one continuing
// with silence. Lets the stereo encode run alongside the merge instead of
// after it.
class CaptureTracksStereoSource final : public AudioFrameSource {
public:
    // Throws as AudioFileReader does when a track cannot be opened.
    CaptureTracksStereoSource(const QString& micURL, const CaptureTrackLayout& mic, const QString& systemURL,
                              const CaptureTrackLayout& system, qint64 sampleRate);
    ~CaptureTracksStereoSource() override;
    double sampleRate() const override { return double(m_sampleRate); }
    int channelCount() const override { return 2; }
    qint64 read(qint64 frames, std::vector<std::vector<float>>& planes) override;

private:
    std::unique_ptr<AudioFileReader> m_mic;
    std::unique_ptr<AudioFileReader> m_system;
    qint64 m_sampleRate;
};

} // namespace kestrova
