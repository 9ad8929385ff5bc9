// MPEG-4 files as the encode check reads them: a damaged file (a crash while
// writing, a bad disk) gives an error, never a read outside the file or a
// sample the check would then decode from outside the media data.
#include "FuzzSupport.h"
#include "recording/IsoMediaFile.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrova;
    fuzz::ensureApplication();
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("input.m4a"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    try {
        const IsoMediaSummary summary = readIsoMedia(path);
        fuzz::require(summary.audioTracks >= 0, "a track count is never negative");
        if (summary.audio && summary.audio->sampleCount > 0) {
            const IsoAudioTrack& a = *summary.audio;
            for (const auto& [offset, length] : {std::pair{a.firstSampleOffset, a.firstSampleSize},
                                                 std::pair{a.lastSampleOffset, a.lastSampleSize}}) {
                fuzz::require(offset >= 0 && length >= 0 && offset <= qint64(size) - length,
                              "the first and last samples lie inside the file");
            }
        }
    } catch (const IsoMediaError&) {
    }
    return 0;
}
