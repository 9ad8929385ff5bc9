import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window

// "Finalize meeting note": optional title, description and speaker names.
ApplicationWindow {
    id: window
    objectName: "meetingNoteDialog"
    required property var model
    required property var ui
    required property var dialog
    title: "Finalize meeting note"
    width: 760
    height: 700
    minimumWidth: 560
    minimumHeight: 480
    flags: Qt.Dialog | Qt.WindowTitleHint | Qt.WindowCloseButtonHint

    Theme { id: appTheme; dark: window.ui.darkAppearance }
    palette.window: appTheme.backgroundTop
    palette.windowText: appTheme.primaryText
    palette.base: appTheme.cardFill
    palette.text: appTheme.primaryText
    palette.button: appTheme.borderedButtonFill
    palette.buttonText: appTheme.primaryText
    palette.highlight: appTheme.accent
    palette.placeholderText: appTheme.tertiaryText

    onClosing: window.dialog.windowWillClose()
    // The keyboard starts in the first field (the scroll view would otherwise keep the focus).
    onVisibleChanged: if (visible) titleField.forceActiveFocus()

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0; color: appTheme.backgroundTop }
            GradientStop { position: 1; color: appTheme.backgroundBottom }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Text { textFormat: Text.PlainText; text: "Finalize meeting note"; font.pixelSize: 32; font.bold: true; color: appTheme.primaryText; Accessible.role: Accessible.Heading; Accessible.name: text }
            Text {
                textFormat: Text.PlainText
                text: "Add optional details only if they help. You can still save the note right away without filling anything in."
                font.pixelSize: 15; color: appTheme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 14

                TrayCard {
                    theme: appTheme
                    Text { textFormat: Text.PlainText; text: "Title (optional)"; font.pixelSize: 15; font.weight: Font.DemiBold; color: appTheme.primaryText }
                    TextBox {
                        id: titleField
                        theme: appTheme
                        objectName: "titleField"
                        Layout.fillWidth: true
                        placeholderText: "Example: weekly product sync"
                        Accessible.name: "Title (optional)"
                        text: window.dialog.titleText
                        onTextEdited: window.dialog.titleText = text
                        focus: true
                    }
                }
                TrayCard {
                    theme: appTheme
                    Text { textFormat: Text.PlainText; text: "Description (optional)"; font.pixelSize: 15; font.weight: Font.DemiBold; color: appTheme.primaryText }
                    TextBox {
                        theme: appTheme
                        objectName: "descriptionField"
                        Layout.fillWidth: true
                        placeholderText: "Example: discussed roadmap and release dates"
                        Accessible.name: "Description (optional)"
                        text: window.dialog.descriptionText
                        onTextEdited: window.dialog.descriptionText = text
                    }
                }
                Repeater {
                    model: window.dialog.speakerCards
                    TrayCard {
                        required property var modelData
                        theme: appTheme
                        spacing: 8
                        Text { textFormat: Text.PlainText; text: modelData.speakerKey + " (optional)"; font.pixelSize: 15; font.weight: Font.DemiBold; color: appTheme.primaryText }
                        Rectangle {
                            visible: modelData.samplePhrases.length > 0
                            Layout.fillWidth: true
                            implicitHeight: examples.implicitHeight + 24
                            radius: 8
                            color: appTheme.subtleButtonFill
                            ColumnLayout {
                                id: examples
                                anchors.fill: parent
                                anchors.margins: 12
                                spacing: 4
                                Text { textFormat: Text.PlainText; text: "Examples"; font.pixelSize: 12; font.weight: Font.DemiBold; color: appTheme.secondaryText }
                                Repeater {
                                    model: modelData.samplePhrases
                                    Text {
                                        textFormat: Text.PlainText
                                        required property string modelData
                                        text: "\u2022 " + modelData
                                        font.pixelSize: 13; color: appTheme.primaryText
                                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                                    }
                                }
                            }
                        }
                        TextBox {
                        theme: appTheme
                            objectName: "speakerField_" + modelData.speakerKey
                            Layout.fillWidth: true
                            placeholderText: "Name for " + modelData.speakerKey
                            Accessible.name: "Name for " + modelData.speakerKey
                            onTextEdited: window.dialog.setSpeakerName(modelData.speakerKey, text)
                        }
                    }
                }
            }
        }

        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            PanelButton {
                objectName: "saveWithoutDetailsButton"
                theme: appTheme; kind: "bordered"; text: "Save without details"
                onClicked: window.dialog.skip()
            }
            PanelButton {
                objectName: "saveWithDetailsButton"
                theme: appTheme; kind: "primary"; text: "Save with details"
                enabled: window.dialog.hasAnyDetails
                onClicked: window.dialog.save()
            }
        }
    }
}
