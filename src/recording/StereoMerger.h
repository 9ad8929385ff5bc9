#pragma once

#include "recording/TrackRecovery.h"

#include <QString>
#include <QtGlobal>
#include <vector>

namespace kestrova {

class AudioFileReader;

struct StereoMergeInfo {
    double durationSeconds = 0;
    qint64 frames = 0;
};

// A merge of the two capture tracks, with where each track's audio was found.
struct CaptureTracksMerge {
    StereoMergeInfo info;
    CaptureTrackLayout mic;
    CaptureTrackLayout system;
};

// Merges the two mono capture tracks into one 16-bit stereo WAV: microphone left,
// system audio right, as long as the longer track (the shorter one continues
// with silence). Memory stays bounded: 4096 frames of each input at a time.
namespace StereoMerger {

constexpr qint64 chunkFrames = 4096;

// Every failure is thrown as "StereoMerger" -100 "Stereo merge failed: <cause>".
// A partly written output stays on disk; the inputs are never modified.
StereoMergeInfo merge(const QString& micURL, const QString& systemURL, const QString& outputURL);

// The merge of a session's capture tracks, read as the capture writes them
// (32-bit float mono, `sampleRate` Hz): every whole frame in the data chunk
// counts, also past a header that lagged behind or a tail cut mid-frame. A track
// in another format is refused ("<file> does not hold what the capture writes
// ..."), except a sample-rate field other than `sampleRate`, which is read at
// `sampleRate` (the layouts returned say what the field held). Errors as merge().
CaptureTracksMerge mergeCaptureTracks(const QString& micURL, const QString& systemURL, const QString& outputURL,
                                      qint64 sampleRate);

// The layout of one capture track as mergeCaptureTracks() accepts it; throws
// "StereoMerger" -28 when the file is not such a track.
CaptureTrackLayout requireCaptureTrack(const QString& url, qint64 sampleRate);

// Up to `requestedFrames` frames at the file's read position, averaged to mono.
std::vector<float> readMonoChunk(AudioFileReader& file, quint32 requestedFrames);

} // namespace StereoMerger

} // namespace kestrova
