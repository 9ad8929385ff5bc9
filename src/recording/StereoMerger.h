#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

namespace kestrova {

class AudioFileReader;

struct StereoMergeInfo {
    double durationSeconds = 0;
};

// Merges the two mono capture tracks into one 16-bit stereo WAV: microphone left,
// system audio right, as long as the longer track (the shorter one continues
// with silence). Memory stays bounded: 4096 frames of each input at a time.
namespace StereoMerger {

constexpr qint64 chunkFrames = 4096;

// Every failure is thrown as "StereoMerger" -100 "Stereo merge failed: <cause>".
// A partly written output stays on disk; the inputs are never modified.
StereoMergeInfo merge(const QString& micURL, const QString& systemURL, const QString& outputURL);

// Up to `requestedFrames` frames at the file's read position, averaged to mono.
std::vector<float> readMonoChunk(AudioFileReader& file, quint32 requestedFrames);

} // namespace StereoMerger

} // namespace kestrova
