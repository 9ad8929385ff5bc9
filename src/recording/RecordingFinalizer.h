#pragma once

#include "foundation/Clock.h"
#include "recording/LocalRecordingResult.h"
#include "recording/RecordingSessionPaths.h"
#include "recording/RecordingTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace kestrova {

class LiveEncoder;
struct CaptureTrackLayout;

// Finalises a stopped session: merge, three AAC encodes, cleanup, "session.json".
// Blocking: callers run it off the main thread. Failures are AppError with the
// domain "RecordingCoordinator": -202 merge (also a track that is not 32-bit
// float mono), -205 no audio at all, -204 encodes, their verification and
// deletions, -203 metadata, each message followed by the underlying one. Nothing
// is rolled back; the capture tracks are deleted only after every encode has been
// opened and found to match its track, so any failure before that keeps them.
using RecordingFinalizerFunction =
    std::function<LocalRecordingResult(const RecordingSessionPaths&, RecordingStopReason, bool)>;

class RecordingFinalizer {
public:
    static constexpr qint64 bitRate = 128000;
    // What the capture writes every track at.
    static constexpr qint64 trackSampleRate = 48000;

    explicit RecordingFinalizer(std::shared_ptr<Clock> clock = Clock::system());

    LocalRecordingResult finalize(const RecordingSessionPaths& session, RecordingStopReason reason,
                                  bool keepSeparateSourceAudioFiles) const;

    // finalize() of a finalizer with the system clock, as an injectable function.
    static RecordingFinalizerFunction function();

    static void cleanupSeparateSourceAudioFiles(const RecordingSessionPaths& session);
    // The captures leave their names at once and are deleted in the background.
    static void cleanupTemporaryAudioFiles(const RecordingSessionPaths& session);
    // Where a capture goes while it is being deleted (not a capture to any later start).
    static QString removedCaptureName(const QString& capture);
    // Deletes what a process that stopped while deleting left (in the background).
    static void removeLeftoverCaptures(const QString& sessionDirectory);
    static void saveMetadata(const RecordingSessionPaths& session, const QDateTime& stoppedAt,
                             double durationSeconds, RecordingStopReason stopReason);
    // The "session.json" document, pretty-printed with sorted keys.
    static QByteArray metadataDocument(const RecordingSessionPaths& session, const QDateTime& stoppedAt,
                                       double durationSeconds, RecordingStopReason stopReason);
    // File names relative to the session folder; "raw_mic"/"raw_system" only when
    // those files exist now.
    static QJsonObject metadataFiles(const RecordingSessionPaths& session);
    // What a finished session hands to the upload queue.
    static LocalRecordingResult result(const RecordingSessionPaths& session, const QDateTime& stoppedAt,
                                       double durationSeconds, RecordingStopReason stopReason);

private:
    static void deleteInBackground(const QStringList& paths);
    // The encodes a live encode made while recording, verified and under their
    // final names; its duration, or nothing when the finish from the tracks
    // has to do it (logged).
    std::optional<double> finishLiveEncode(LiveEncoder& live, const RecordingSessionPaths& session,
                                           const CaptureTrackLayout& micTrack,
                                           const CaptureTrackLayout& systemTrack) const;
    // From verified encodes on: the captures go and "session.json" is written.
    LocalRecordingResult complete(const RecordingSessionPaths& session, RecordingStopReason reason,
                                  bool keepSeparateSourceAudioFiles, double durationSeconds, qint64 started) const;

    std::shared_ptr<Clock> m_clock;
};

} // namespace kestrova
