#pragma once

#include <QString>

namespace kestrova {

// The user's preferences as one value.
struct AppSettings {
    QString outputDirectory; // absolute folder path
    QString selectedMicrophoneID = QStringLiteral("default");
    double micGain = 1.0;    // 0 to 3
    double systemGain = 1.0; // 0 to 3
    bool autoLevelEnabled = false;
    bool transcribeAfterRecording = true;
    bool generateSummaryAfterTranscription = true;
    bool askForCallDetailsAfterTranscription = true;
    bool keepSeparateSourceAudioFiles = true;
    bool preventSleepDuringRecording = true;
    bool automaticallyCheckForUpdates = true;
    bool hasAcceptedRecordingConsentNotice = false;

    bool operator==(const AppSettings&) const = default;
};

} // namespace kestrova
