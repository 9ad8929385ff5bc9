import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window

// The floating prompt: the reminder to start recording and the post-recording prompts.
Window {
    id: window
    objectName: "actionOverlayWindow"
    required property var model
    required property var ui
    required property var prompt
    title: "Kestrova prompt"
    width: card.implicitWidth
    height: card.implicitHeight
    color: "transparent"

    Theme { id: appTheme; dark: window.ui.darkAppearance }

    OverlayCard {
        id: card
        theme: appTheme
        visible: window.prompt.present
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Text {
                    textFormat: Text.PlainText
                    objectName: "promptGlyph"
                    text: window.prompt.glyph; color: appTheme[window.prompt.tone]
                    font.pixelSize: 20; font.weight: Font.DemiBold
                    Layout.alignment: Qt.AlignTop
                    Accessible.ignored: true
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { textFormat: Text.PlainText; objectName: "promptTitle"; text: window.prompt.title; font.pixelSize: 15; font.weight: Font.DemiBold; color: appTheme.primaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                    Text { textFormat: Text.PlainText; objectName: "promptDetail"; text: window.prompt.detail; font.pixelSize: 13; color: appTheme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
                }
                CloseButton {
                    theme: appTheme
                    Layout.alignment: Qt.AlignTop
                    onClicked: window.prompt.secondaryAction()
                }
            }
            RowLayout {
                spacing: 10
                PanelButton {
                    objectName: "promptPrimaryButton"
                    theme: appTheme; kind: "primary"; text: window.prompt.primaryActionTitle
                    onClicked: window.prompt.primaryAction()
                }
                PanelButton {
                    objectName: "promptSecondaryButton"
                    theme: appTheme; kind: "bordered"; text: window.prompt.secondaryActionTitle
                    onClicked: window.prompt.secondaryAction()
                }
            }
        }
    }
}
