#pragma once

#include "model/AuthState.h"
#include "model/PendingUploadJob.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <optional>

namespace kestrova {

// The one status card of the tray panel.
struct TrayPrimaryStatus {
    Q_GADGET
    Q_PROPERTY(QString kind READ kindName)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString detail READ detailText)
    Q_PROPERTY(bool hasDetail READ hasDetail)
    Q_PROPERTY(bool showsSpinner MEMBER showsSpinner)
    Q_PROPERTY(bool showsRetryAction MEMBER showsRetryAction)

public:
    enum class Kind { processing, pendingUploads, saved };

    Kind kind = Kind::processing;
    QString title;
    std::optional<QString> detail;
    bool showsSpinner = false;
    bool showsRetryAction = false;

    QString kindName() const;
    QString detailText() const { return detail.value_or(QString()); }
    bool hasDetail() const { return detail.has_value(); }
    bool operator==(const TrayPrimaryStatus&) const = default;
};

// The raw model state the tray values are computed from.
struct TrayStatusInput {
    QString statusLine;
    bool isProcessing = false;
    bool isStartingRecording = false;
    bool isRetryingPendingJobs = false;
    AuthState authState = AuthState::signedOut;
    PendingUploadJobs pendingUploads;
    QString latestSavedSessionNotice;    // empty: none
    QString latestSavedSessionDirectory; // empty: none
};

// The sign-in call to action for a state the signed-out body shows.
struct SignedOutOnboardingContent {
    QString message;
    QString buttonTitle;
    static SignedOutOnboardingContent make(AuthState state, const QString& appDisplayName);
};

// Pure functions behind the tray panel's derived values; nothing is stored.
namespace TrayStatus {
bool showsLatestSavedSessionBlock(const TrayStatusInput& input);
QString pendingUploadsStatusSummary(const TrayStatusInput& input);
std::optional<TrayPrimaryStatus> primaryStatus(const TrayStatusInput& input);
// The trimmed status line when there is one and no primary status; the panel shows one or the other.
std::optional<QString> statusLine(const TrayStatusInput& input);
bool canStartRecording(const TrayStatusInput& input);
// The start/stop button: pressable while recording (to stop), or when a start is possible;
// never while a recording is starting or being processed.
bool recordButtonEnabled(const TrayStatusInput& input, bool isRecording);
// "%02d:%02d" of the rounded seconds, negatives as 0; minutes are not wrapped into hours (180:00).
QString formatDuration(double seconds);
// Seconds from the start to now while recording, never below 0 (the wall clock may be set back).
std::optional<double> recordingElapsedSeconds(bool isRecording, const QDateTime& startedAt, const QDateTime& now);
} // namespace TrayStatus

} // namespace kestrova

Q_DECLARE_METATYPE(kestrova::TrayPrimaryStatus)
