#pragma once

#include "foundation/Clock.h"

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <memory>

namespace kestrova {

// Every path of one recording session, computed once when the recording starts.
// Paths are absolute local file paths.
struct RecordingSessionPaths {
    QString directory;          // output folder / "yyyy-MM-dd" / "HH-mm-ss"
    QString artifactsDirectory; // directory / "session_data"
    QString micCaptureURL;      // artifacts / "raw_mic_capture.wav"
    QString systemCaptureURL;   // artifacts / "raw_system_capture.wav"
    QString stereoCaptureURL;   // directory / "recording_stereo_capture.wav"
    QString micRawURL;          // artifacts / "raw_mic.m4a"
    QString systemRawURL;       // artifacts / "raw_system.m4a"
    QString stereoURL;          // directory / "recording_stereo.m4a"
    QString transcriptTextURL;  // artifacts / "transcript.txt"
    QString transcriptJSONURL;  // artifacts / "transcript.json"
    QString summaryTextURL;     // artifacts / "summary.txt"
    QString noteTextURL;        // directory / "session_note.txt"
    QString metadataURL;        // artifacts / "session.json"
    // Present from before the captures go until the finished recording is in
    // the saved upload queue (or kept local): a start after a kill in between
    // hands the recording on once.
    QString handoffMarkerURL;   // artifacts / ".awaiting_queue"
    QDateTime startedAt;

    // The paths of a new session in `outputDirectory`, started now; creates the
    // session folder and its artifacts folder. The folder names follow the local
    // date and time of `timeZone`. Throws AppError when a folder cannot be made.
    static RecordingSessionPaths make(const QString& outputDirectory,
                                      const std::shared_ptr<Clock>& clock = Clock::system(),
                                      const QTimeZone& timeZone = QTimeZone::systemTimeZone());

    // Like `mkdir -p`, each folder it creates private to the user (0700, as the
    // notes are 0600): recordings are someone's calls. Folders already there
    // keep their modes. Throws AppError with the system's error.
    static void makePrivateDirectories(const QString& path);

    // The paths of the session living in `sessionDirectory` (nothing is created).
    static RecordingSessionPaths forDirectory(const QString& sessionDirectory, const QDateTime& startedAt);

    // The session folder's name for a start time, relative to the output folder:
    // "yyyy-MM-dd/HH-mm-ss" in `timeZone`.
    static QString relativeDirectoryName(const QDateTime& startedAt, const QTimeZone& timeZone);

    // The session folder's last path component, used in log lines.
    QString sessionName() const;

    friend bool operator==(const RecordingSessionPaths&, const RecordingSessionPaths&) = default;
};

} // namespace kestrova
