import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The tray panel's content: chooses the signed-out, re-authentication or
// signed-in body by the sign-in state. Reads the model, calls its operations.
Rectangle {
    id: surface
    objectName: "panelSurface"
    required property var model
    required property var ui
    property Theme theme: Theme { dark: surface.ui.darkAppearance }

    readonly property var account: model.account
    readonly property var uploads: model.uploads

    readonly property string authState: account.authStateName
    readonly property bool signedOutBody: authState === "signedOut" || authState === "authPending"
    readonly property bool reauthBody: authState === "reauthRequired"
    readonly property bool signedInBody: authState === "signedIn"
    readonly property var primaryStatus: model.trayPrimaryStatus === undefined ? null : model.trayPrimaryStatus
    readonly property string statusKind: primaryStatus ? String(primaryStatus.kind) : ""
    readonly property string statusLineText: model.trayStatusLine === undefined || model.trayStatusLine === null ? "" : model.trayStatusLine
    readonly property string displayName: ui.appDisplayName
    // The floating prompt, also shown here so its actions can be reached from the keyboard.
    readonly property var prompt: model.hasActionOverlayPrompt ? model.actionOverlayPrompt : null

    width: 380
    implicitWidth: 380
    implicitHeight: body.implicitHeight + 40
    gradient: Gradient {
        GradientStop { position: 0; color: surface.theme.backgroundTop }
        GradientStop { position: 1; color: surface.theme.backgroundBottom }
    }
    border.color: theme.surfaceBorder
    border.width: 1

    // Whether the panel's window is on screen; the window sets it.
    property bool shown: true
    // Each time the signed-in body comes into view (a found update is announced then).
    onShownChanged: if (shown && signedInBody) model.handleMenuBarDidAppear()
    onSignedInBodyChanged: if (signedInBody && shown) model.handleMenuBarDidAppear()
    Component.onCompleted: if (signedInBody && shown) model.handleMenuBarDidAppear()

    ColumnLayout {
        id: body
        anchors.fill: parent
        anchors.margins: 20
        spacing: 18

        // Signed out and sign-in pending.
        ColumnLayout {
            visible: surface.signedOutBody
            spacing: 18
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 14
                Layout.fillWidth: true
                Wordmark { theme: surface.theme; fallbackText: surface.displayName }
                Text {
                    textFormat: Text.PlainText
                    text: surface.authState === "authPending" ? "Finish sign-in" : "Log in"
                    font.pixelSize: 28; font.weight: Font.DemiBold; color: surface.theme.primaryText
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    text: surface.authState === "authPending"
                        ? surface.model.onboardingMessage
                        : "Sign in with email, record when the call starts, and keep the original files local while transcripts and summaries are prepared automatically."
                    font.pixelSize: 15; color: surface.theme.secondaryText
                    wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
            }
            ColumnLayout {
                spacing: 10
                Layout.fillWidth: true
                StepRow { theme: surface.theme; number: 1; title: "Sign in with email"; detail: "Open the link in your browser, then come back to Kestrova." }
                StepRow { theme: surface.theme; number: 2; title: "Start recording when the call begins"; detail: "Click Start recording when it starts, then Stop when it ends." }
                StepRow { theme: surface.theme; number: 3; title: "Keep the original files locally"; detail: "Get transcript and summary automatically while the recording stays on this computer." }
            }
            ButtonRow {
                objectName: "signInButtons"
                PanelButton {
                    objectName: "continueWithEmailButton"
                    theme: surface.theme
                    kind: "primary"
                    text: surface.model.onboardingButtonTitle
                    Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Continue with email tapped from tray.", "browser sign-in flow",
                        function() { surface.account.continueInBrowser() })
                }
                PanelButton {
                    theme: surface.theme
                    kind: "bordered"
                    text: "Open full guide"
                    Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Open full guide tapped from tray.", "help guide",
                        function() { surface.model.openHelpGuideFromMenuBar() })
                }
            }
        }

        // Re-authentication required.
        ColumnLayout {
            visible: surface.reauthBody
            spacing: 18
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 14
                Layout.fillWidth: true
                Wordmark { theme: surface.theme; fallbackText: surface.displayName }
                Text { textFormat: Text.PlainText; text: "Log in again"; font.pixelSize: 28; font.weight: Font.DemiBold; color: surface.theme.primaryText; Accessible.role: Accessible.Heading; Accessible.name: text }
                Text {
                    textFormat: Text.PlainText
                    text: "Your last session is no longer valid. Continue in your browser to reconnect " + surface.displayName + "."
                    font.pixelSize: 15; color: surface.theme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
            }
            TrayCard {
                theme: surface.theme
                Text { textFormat: Text.PlainText; text: "What happened"; font.pixelSize: 13; font.weight: Font.DemiBold; color: surface.theme.primaryText }
                Text {
                    textFormat: Text.PlainText
                    text: "Protected actions stay blocked until you sign in again, but this isn't treated as a manual sign-out."
                    font.pixelSize: 13; color: surface.theme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
            }
            ButtonRow {
                objectName: "reauthButtons"
                PanelButton {
                    theme: surface.theme; kind: "primary"; text: "Continue in browser"; Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Continue in browser tapped from reauth-required tray.", "browser reauth flow",
                        function() { surface.account.continueInBrowser() })
                }
                PanelButton {
                    theme: surface.theme; kind: "bordered"; text: "Open full guide"; Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Open full guide tapped from reauth-required tray.", "help guide",
                        function() { surface.model.openHelpGuideFromMenuBar() })
                }
            }
        }

        // Signed in.
        ColumnLayout {
            visible: surface.signedInBody
            spacing: 18
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 14
                Layout.fillWidth: true
                Wordmark { theme: surface.theme; fallbackText: surface.displayName }
                Text {
                    textFormat: Text.PlainText
                    text: surface.model.isRecording ? "Recording" : "Ready to record"
                    font.pixelSize: 26; font.weight: Font.DemiBold; color: surface.theme.primaryText
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "trayStatusLineText"
                    visible: surface.statusLineText.length > 0
                    text: surface.statusLineText
                    font.pixelSize: 15; color: surface.theme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
            }
            TrayCard {
                objectName: "promptCard"
                theme: surface.theme
                visible: surface.prompt !== null
                Accessible.role: Accessible.Grouping
                Accessible.name: surface.prompt ? surface.prompt.title : ""
                RowLayout {
                    spacing: 10
                    Layout.fillWidth: true
                    Text {
                        textFormat: Text.PlainText
                        text: surface.prompt ? surface.prompt.glyph : ""
                        color: surface.prompt ? surface.theme[surface.prompt.tone] : "transparent"
                        font.pixelSize: 18; font.weight: Font.DemiBold
                        Layout.alignment: Qt.AlignTop
                        Accessible.ignored: true
                    }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Text { textFormat: Text.PlainText; text: surface.prompt ? surface.prompt.title : ""; font.pixelSize: 14; font.weight: Font.DemiBold; color: surface.theme.primaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                        Text { textFormat: Text.PlainText; text: surface.prompt ? surface.prompt.detail : ""; font.pixelSize: 13; color: surface.theme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    }
                }
                Flow {
                    spacing: 8
                    Layout.fillWidth: true
                    PanelButton {
                        objectName: "panelPromptPrimaryButton"
                        theme: surface.theme; kind: "primary"
                        text: surface.prompt ? surface.prompt.primaryActionTitle : ""
                        onClicked: surface.model.handleActionOverlayPrimaryAction()
                    }
                    PanelButton {
                        objectName: "panelPromptSecondaryButton"
                        theme: surface.theme; kind: "bordered"
                        text: surface.prompt ? surface.prompt.secondaryActionTitle : ""
                        onClicked: surface.model.handleActionOverlaySecondaryAction()
                    }
                }
            }
            LiveRow {
                objectName: "liveRow"
                theme: surface.theme
                visible: surface.model.isRecording && elapsedText.length > 0
                elapsedText: surface.model.recordingElapsedText
                level: Math.max(surface.model.micLevel, surface.model.systemLevel)
                onStopRequested: surface.ui.toggleRecording()
            }
            PanelButton {
                objectName: "recordButton"
                theme: surface.theme
                kind: surface.model.isRecording ? "destructive" : "primary"
                text: surface.model.isRecording ? "Stop recording" : "Start recording"
                isLoading: surface.model.isStartingRecording
                enabled: surface.model.isRecordButtonEnabled
                Layout.fillWidth: true
                onClicked: surface.ui.toggleRecording()
            }
            TrayCard {
                objectName: "statusCard"
                theme: surface.theme
                visible: surface.primaryStatus !== null
                ProcessingRow {
                    visible: surface.statusKind === "processing"
                    theme: surface.theme
                    title: surface.primaryStatus ? surface.primaryStatus.title : ""
                    detail: surface.primaryStatus && surface.primaryStatus.detail ? surface.primaryStatus.detail : ""
                }
                Text {
                    textFormat: Text.PlainText
                    visible: surface.statusKind === "pendingUploads" || surface.statusKind === "saved"
                    text: surface.primaryStatus ? surface.primaryStatus.title : ""
                    font.pixelSize: 13; font.weight: Font.DemiBold; color: surface.theme.primaryText
                    wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
                Text {
                    textFormat: Text.PlainText
                    visible: (surface.statusKind === "pendingUploads" || surface.statusKind === "saved")
                             && !!surface.primaryStatus && !!surface.primaryStatus.detail
                    text: surface.primaryStatus && surface.primaryStatus.detail ? surface.primaryStatus.detail : ""
                    font.pixelSize: 13; color: surface.theme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true
                }
                PanelButton {
                    objectName: "openLastSessionButton"
                    visible: surface.statusKind === "saved"
                    theme: surface.theme; kind: "inline"; glyph: "\u2197"; text: "Open last session"
                    onClicked: surface.ui.dismissTrayAndRun("", "last session folder",
                        function() { surface.model.openLatestSessionDirectoryFromMenuBar() })
                }
                PanelButton {
                    objectName: "retryNowButton"
                    visible: surface.statusKind !== "saved" && !!surface.primaryStatus && surface.primaryStatus.showsRetryAction
                    theme: surface.theme; kind: "inline"; glyph: "\u21BB"; text: "Retry now"
                    isLoading: surface.uploads.isRetryingPendingJobs
                    enabled: surface.uploads.pendingUploadCount > 0 && !surface.uploads.isRetryingPendingJobs
                    onClicked: surface.ui.retryPendingUploads()
                }
            }
            ColumnLayout {
                objectName: "recentUploadIssue"
                visible: (surface.uploads.recentUploadIssue || "").length > 0
                spacing: 6
                Layout.fillWidth: true
                Text { textFormat: Text.PlainText; text: "Recent upload issue"; font.pixelSize: 13; font.weight: Font.DemiBold; color: surface.theme.primaryText }
                Text { textFormat: Text.PlainText; text: surface.uploads.recentUploadIssue || ""; font.pixelSize: 13; color: surface.theme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                PanelButton {
                    theme: surface.theme; kind: "utility"; text: "How it works"; Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("How it works tapped from tray.", "help guide",
                        function() { surface.model.openHelpGuideFromMenuBar() })
                }
                PanelButton {
                    theme: surface.theme; kind: "utility"; text: "Open output folder"; Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Open output folder tapped from tray.", "output folder",
                        function() { surface.model.openOutputDirectoryFromMenuBar() })
                }
                PanelButton {
                    theme: surface.theme; kind: "utility"; text: "Contact support"; Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Contact support tapped from tray.", "contact support",
                        function() { surface.ui.openContactSupport() })
                }
                PanelButton {
                    theme: surface.theme; kind: "utility"; text: "Settings"; Layout.fillWidth: true
                    onClicked: surface.ui.dismissTrayAndRun("Settings button clicked from tray.", "settings window",
                        function() { surface.ui.openSettings() })
                }
            }
        }

        PanelButton {
            objectName: "quitButton"
            theme: surface.theme
            kind: "plain"
            text: "Quit"
            font.pixelSize: 13
            onClicked: surface.ui.quit()
        }
    }
}
