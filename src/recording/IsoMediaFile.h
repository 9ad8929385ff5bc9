#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <stdexcept>

namespace kestrova {

// What an MPEG-4 (ISO base media) file says of its audio, read from its boxes
// in constant memory: the sample tables are walked, never held, so a six-hour
// file costs what a minute does. Only what checking an encode needs is kept.
struct IsoAudioTrack {
    QByteArray sampleEntry;        // "mp4a" for AAC
    int objectType = 0;            // the esds decoder config's objectTypeIndication
    QByteArray audioSpecificConfig;
    int channels = 0;              // from the AudioSpecificConfig, else the sample entry
    int sampleRate = 0;
    double durationSeconds = -1;   // what plays: the edit list's, else the media's
    qint64 sampleCount = 0;
    qint64 firstSampleOffset = -1;
    qint64 firstSampleSize = 0;
    qint64 lastSampleOffset = -1;
    qint64 lastSampleSize = 0;
};

struct IsoMediaSummary {
    int audioTracks = 0;
    std::optional<IsoAudioTrack> audio; // the last audio track
};

// Why a file is not a readable MPEG-4 file, in a few words.
class IsoMediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when the file begins like an MPEG-4 file (a known top-level box).
bool looksLikeIsoMedia(const QString& path);

// Reads the boxes; throws IsoMediaError when they are cut short, out of the
// file, or disagree with each other (a sample outside the media data, sample
// counts that differ between tables, an edit past the samples).
IsoMediaSummary readIsoMedia(const QString& path);

} // namespace kestrova
