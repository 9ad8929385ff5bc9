#pragma once

#include <QString>
#include <algorithm>
#include <cmath>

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

    static constexpr double maximumGain = 3.0;
    // The one rule for a gain, wherever it comes from (stored, set by the
    // window, handed to the recorder): [0, 3], and NaN counts as the maximum
    // like any other value past it, so all three always agree.
    static double clampedGain(double value)
    {
        if (std::isnan(value) || value >= maximumGain)
            return maximumGain;
        return std::max(value, 0.0);
    }
};

} // namespace kestrova
