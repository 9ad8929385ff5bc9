import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window

// Every preference, the account, the summary instructions, the queue and updates.
ApplicationWindow {
    id: window
    objectName: "settingsWindow"
    required property var model
    required property var ui
    title: ui.appDisplayName + " Settings"
    width: 640
    height: 720
    minimumWidth: 620
    minimumHeight: 420

    Theme { id: appTheme; dark: window.ui.darkAppearance }
    palette.window: appTheme.backgroundTop
    palette.windowText: appTheme.primaryText
    palette.base: appTheme.cardFill
    palette.text: appTheme.primaryText
    palette.button: appTheme.borderedButtonFill
    palette.buttonText: appTheme.primaryText
    palette.highlight: appTheme.accent
    palette.placeholderText: appTheme.tertiaryText
    color: appTheme.backgroundTop

    readonly property var account: model.account
    readonly property var instructions: model.summaryInstructions
    readonly property var uploads: model.uploads
    readonly property var updates: model.updates

    readonly property string authState: account.authStateName
    readonly property bool signedIn: authState === "signedIn"
    readonly property string displayName: ui.appDisplayName

    // The microphones are read by whatever opens the window, before it shows.
    onVisibleChanged: if (visible) model.settingsDidAppear()

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth - 40
            x: 20
            spacing: 18

            Item { implicitHeight: 2 }

            SettingsSection {
                objectName: "accountSection"
                theme: appTheme
                title: "Account"
                RowLayout {
                    visible: window.signedIn
                    FormLabel { theme: appTheme; text: "Signed in as" }
                    Item { Layout.fillWidth: true }
                    FormLabel {
                        theme: appTheme
                        objectName: "signedInAs"
                        text: window.account.signedInEmail && window.account.signedInEmail.length > 0 ? window.account.signedInEmail : "Unknown user"
                        color: appTheme.secondaryText
                    }
                }
                Caption {
                    theme: appTheme
                    visible: window.authState === "reauthRequired"
                    text: "Your session expired. Sign in again in your browser to continue using protected features."
                }
                ButtonRow {
                    PanelButton {
                        theme: appTheme; kind: "primary"
                        visible: !window.signedIn
                        text: window.authState === "authPending" ? "Finish sign-in in browser" : "Continue in browser"
                        Accessible.name: text
                        onClicked: window.account.continueInBrowser()
                    }
                    PanelButton {
                        theme: appTheme; kind: "bordered"
                        visible: window.signedIn || window.authState === "reauthRequired"
                        text: "Open help & FAQ"
                        Accessible.name: text
                        onClicked: window.model.openHelpGuide()
                    }
                    PanelButton {
                        theme: appTheme; kind: "bordered"
                        visible: window.signedIn || window.authState === "reauthRequired"
                        text: "Sign out"
                        Accessible.name: text
                        onClicked: window.account.signOut()
                    }
                }
                Caption {
                    theme: appTheme
                    visible: window.authState === "signedOut" || window.authState === "authPending"
                    text: window.model.onboardingMessage
                }
            }

            SettingsSection {
                objectName: "afterRecordingSection"
                visible: window.signedIn
                theme: appTheme
                title: "After recording"
                ToggleSwitch {
                    theme: appTheme
                    objectName: "transcribeSwitch"
                    text: "Transcribe after recording"
                    Accessible.name: text
                    checked: window.model.transcribeAfterRecording
                    onToggled: { window.model.transcribeAfterRecording = checked; window.model.persistSettings() }
                }
                Caption {
                    theme: appTheme
                    visible: !window.model.transcribeAfterRecording
                    text: "Local-only mode is on. " + window.displayName + " saves the recording on this computer and skips transcription and summary."
                }
                ToggleSwitch {
                    theme: appTheme
                    objectName: "summarySwitch"
                    visible: window.model.transcribeAfterRecording
                    text: "Generate summary after transcription"
                    Accessible.name: text
                    checked: window.model.generateSummaryAfterTranscription
                    onToggled: { window.model.generateSummaryAfterTranscription = checked; window.model.persistSettings() }
                }
                Caption {
                    theme: appTheme
                    visible: window.model.transcribeAfterRecording
                    text: window.model.generateSummaryAfterTranscription
                        ? "Create a summary and session note after the transcript is ready."
                        : "Only the transcript will be created. Summary and session note will be skipped."
                }
                ToggleSwitch {
                    theme: appTheme
                    objectName: "callDetailsSwitch"
                    visible: window.model.transcribeAfterRecording && window.model.generateSummaryAfterTranscription
                    text: "Ask for call details after transcription"
                    Accessible.name: text
                    checked: window.model.askForCallDetailsAfterTranscription
                    onToggled: { window.model.askForCallDetailsAfterTranscription = checked; window.model.persistSettings() }
                }
                Caption {
                    theme: appTheme
                    visible: window.model.transcribeAfterRecording && window.model.generateSummaryAfterTranscription
                    text: "Show an optional dialog after transcription so you can name the call, add a description, and label speakers before the summary is created."
                }

                FormLabel { theme: appTheme; text: "Summary instructions"; font.weight: Font.DemiBold; Layout.topMargin: 6 }
                Caption { theme: appTheme; text: "Edit the instructions used for new summaries." }
                ScrollView {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 140
                    TextArea {
                        id: instructionsEditor
                        objectName: "summaryInstructionsEditor"
                        Accessible.name: "Summary instructions"
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        padding: 10
                        font.pixelSize: 13
                        color: appTheme.primaryText
                        selectionColor: appTheme.accent
                        selectedTextColor: appTheme.textOnAccent
                        text: window.instructions.defaultSummaryPromptDraft
                        onTextChanged: if (text !== window.instructions.defaultSummaryPromptDraft) window.instructions.defaultSummaryPromptDraft = text
                        background: Rectangle { radius: 8; color: appTheme.cardFill; border.color: Qt.rgba(appTheme.secondaryText.r, appTheme.secondaryText.g, appTheme.secondaryText.b, 0.2) }
                    }
                }
                RowLayout {
                    spacing: 10
                    PanelButton {
                        theme: appTheme; kind: "bordered"
                        visible: window.instructions.canResetDefaultSummaryPrompt === true
                        text: "Reset to default"
                        Accessible.name: text
                        onClicked: window.instructions.resetToDefault()
                    }
                    FormLabel {
                        theme: appTheme
                        objectName: "instructionsSaved"
                        visible: window.instructions.summaryInstructionsSaved
                        text: "\u2714 Saved"
                        color: appTheme.success
                        font.pixelSize: 12
                    }
                    Item { Layout.fillWidth: true }
                    PanelButton {
                        theme: appTheme; kind: "bordered"
                        text: "Save instructions"
                        Accessible.name: text
                        onClicked: window.instructions.save()
                    }
                }
            }

            SettingsSection {
                objectName: "recordingSection"
                visible: window.signedIn
                theme: appTheme
                title: "Recording"
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    FormLabel { theme: appTheme; text: "Output folder" }
                    TextBox {
                        theme: appTheme
                        objectName: "outputFolderField"
                        Layout.fillWidth: true
                        readOnly: true
                        text: window.model.outputDirectoryPath
                        Accessible.name: "Output folder"
                    }
                    PanelButton { theme: appTheme; kind: "bordered"; text: "Choose"; Accessible.name: "Choose output folder"; onClicked: window.model.chooseOutputDirectory() }
                }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    FormLabel { theme: appTheme; text: "Microphone" }
                    Picker {
                        theme: appTheme
                        id: microphonePicker
                        objectName: "microphonePicker"
                        Layout.fillWidth: true
                        Accessible.name: "Microphone"
                        model: window.ui.microphoneOptions
                        textRole: "name"
                        valueRole: "id"
                        currentIndex: Math.max(0, indexOfValue(window.model.selectedMicrophoneID))
                        onActivated: { window.model.selectedMicrophoneID = currentValue; window.model.persistSettings() }
                    }
                }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    FormLabel { theme: appTheme; text: "Microphone gain" }
                    LevelSlider {
                        theme: appTheme
                        objectName: "micGainSlider"
                        Layout.fillWidth: true
                        from: 0; to: 3; stepSize: 0.05
                        value: window.model.micGain
                        Accessible.name: "Microphone gain"
                        onMoved: window.model.micGain = value
                        onPressedChanged: if (!pressed) window.model.persistSettings()
                    }
                    FormLabel { theme: appTheme; text: window.model.micGain.toFixed(2) + "\u00D7" }
                }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    FormLabel { theme: appTheme; text: "System audio gain" }
                    LevelSlider {
                        theme: appTheme
                        objectName: "systemGainSlider"
                        Layout.fillWidth: true
                        from: 0; to: 3; stepSize: 0.05
                        value: window.model.systemGain
                        Accessible.name: "System audio gain"
                        onMoved: window.model.systemGain = value
                        onPressedChanged: if (!pressed) window.model.persistSettings()
                    }
                    FormLabel { theme: appTheme; text: window.model.systemGain.toFixed(2) + "\u00D7" }
                }
                ToggleSwitch {
                    theme: appTheme
                    objectName: "autoLevelSwitch"
                    text: "Automatic level"
                    Accessible.name: text
                    checked: window.model.autoLevelEnabled
                    onToggled: { window.model.autoLevelEnabled = checked; window.model.persistSettings() }
                }
                ToggleSwitch {
                    theme: appTheme
                    objectName: "launchAtLoginSwitch"
                    text: "Launch at login"
                    Accessible.name: text
                    checked: window.model.launchAtLogin
                    onToggled: { window.model.setLaunchAtLogin(checked); checked = Qt.binding(function() { return window.model.launchAtLogin }) }
                }
                ToggleSwitch {
                    theme: appTheme
                    objectName: "keepSourcesSwitch"
                    text: "Keep separate mic/system source files"
                    Accessible.name: text
                    checked: window.model.keepSeparateSourceAudioFiles
                    onToggled: { window.model.keepSeparateSourceAudioFiles = checked; window.model.persistSettings() }
                }
                Caption {
                    theme: appTheme
                    text: "When enabled, " + window.displayName + " keeps `raw_mic.m4a` and `raw_system.m4a` alongside the merged `recording_stereo.m4a`. Turn it off to keep only the merged stereo file after recording finishes successfully."
                }
                ToggleSwitch {
                    theme: appTheme
                    objectName: "preventSleepSwitch"
                    text: "Prevent sleep during recording"
                    Accessible.name: text
                    checked: window.model.preventSleepDuringRecording
                    onToggled: { window.model.preventSleepDuringRecording = checked; window.model.persistSettings() }
                }
                Caption {
                    theme: appTheme
                    text: "When enabled, " + window.displayName + " keeps this computer awake during recording to help avoid interruptions caused by sleep. This helps prevent the usual idle sleep, but it may not stop every system sleep scenario."
                }
            }

            SettingsSection {
                objectName: "pendingUploadsSection"
                visible: window.signedIn && window.uploads.showsPendingUploadsSection
                theme: appTheme
                title: "Pending uploads"
                FormLabel { theme: appTheme; visible: window.ui.pendingUploadRows.length === 0; text: "No pending uploads" }
                Repeater {
                    model: window.ui.pendingUploadRows
                    ColumnLayout {
                        required property var modelData
                        spacing: 2
                        FormLabel { theme: appTheme; text: modelData.sessionName; font.weight: Font.Medium }
                        Caption { theme: appTheme; text: modelData.statusLabel + " \u00B7 " + modelData.durationText }
                    }
                }
                ColumnLayout {
                    visible: (window.uploads.recentUploadIssue || "").length > 0
                    spacing: 4
                    FormLabel { theme: appTheme; text: "Recent upload issue"; font.weight: Font.DemiBold }
                    Caption { theme: appTheme; text: window.uploads.recentUploadIssue || "" }
                }
                PanelButton {
                    objectName: "retryUploadsButton"
                    theme: appTheme; kind: "inline"; glyph: "\u21BB"; text: "Retry uploads"
                    isLoading: window.uploads.isRetryingPendingJobs
                    enabled: window.ui.pendingUploadRows.length > 0 && !window.uploads.isRetryingPendingJobs
                    onClicked: window.ui.retryPendingUploads()
                }
            }

            SettingsSection {
                objectName: "updatesSection"
                theme: appTheme
                title: "App Updates"
                ToggleSwitch {
                    theme: appTheme
                    objectName: "automaticUpdatesSwitch"
                    text: "Automatically check for updates"
                    Accessible.name: text
                    checked: window.model.automaticallyCheckForUpdates
                    // The model saves the setting and, when turned on, checks at once.
                    onToggled: window.model.automaticallyCheckForUpdates = checked
                }
                RowLayout {
                    FormLabel { theme: appTheme; text: "Current version" }
                    Item { Layout.fillWidth: true }
                    FormLabel { theme: appTheme; objectName: "currentVersion"; text: window.ui.appVersion; color: appTheme.secondaryText }
                }
                RowLayout {
                    spacing: 10
                    PanelButton {
                        theme: appTheme; kind: "bordered"
                        objectName: "checkForUpdatesButton"
                        text: window.updates.isCheckingForUpdates ? "Checking\u2026" : "Check for Updates"
                        Accessible.name: text
                        enabled: !window.updates.isCheckingForUpdates && !window.updates.isDownloadingAppUpdate
                        onClicked: window.updates.checkForUpdates()
                    }
                    Caption { theme: appTheme; visible: text.length > 0; text: window.updates.appUpdateAvailabilityText || "" }
                }
                ColumnLayout {
                    visible: (window.updates.availableAppUpdateVersion || "").length > 0
                    spacing: 4
                    PanelButton {
                        theme: appTheme; kind: "bordered"
                        objectName: "downloadUpdateButton"
                        text: window.updates.isDownloadingAppUpdate ? "Downloading\u2026" : "Download Update"
                        Accessible.name: text
                        enabled: window.updates.canDownloadAvailableUpdate === true
                        onClicked: window.updates.downloadAvailableUpdate()
                    }
                    Caption { theme: appTheme; text: "The update downloads as an archive into your Downloads folder. Unpack it and replace " + window.displayName + " with the new version." }
                }
                Caption { theme: appTheme; visible: text.length > 0; text: window.updates.appUpdateMessage || "" }
            }

            Item { implicitHeight: 8 }
        }
    }
}
