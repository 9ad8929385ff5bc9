import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The live recording row: pulsing dot, elapsed time, level meter, stop button.
RowLayout {
    id: row
    required property Theme theme
    property string elapsedText
    property real level: 0
    signal stopRequested()
    spacing: 12
    Layout.fillWidth: true

    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        RowLayout {
            spacing: 8
            Rectangle {
                id: dot
                width: 10; height: 10; radius: 5
                color: row.theme.recordingRed
                // Pulses only on screen: a running animation in a hidden window
                // would wake the application some sixty times a second.
                SequentialAnimation on opacity {
                    loops: Animation.Infinite
                    running: row.visible && row.Window.window !== null && row.Window.window.visible
                    NumberAnimation { to: 0.35; duration: 700; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1; duration: 700; easing.type: Easing.InOutQuad }
                }
            }
            Text { textFormat: Text.PlainText; text: "Recording now"; font.pixelSize: 16; font.weight: Font.DemiBold; color: row.theme.primaryText }
            Text {
                textFormat: Text.PlainText
                objectName: "elapsedText"
                text: row.elapsedText
                font.pixelSize: 15
                font.weight: Font.Medium
                // Digits of one width, so the row does not shift as the seconds change.
                font.family: "monospace"
                color: row.theme.secondaryText
                Accessible.name: "Elapsed time " + text
            }
        }
        LevelBars {
            objectName: "levelBars"
            level: row.level
            color: row.theme.meterAmber
            barCount: 24
        }
    }
    Button {
        id: stopButton
        objectName: "liveStopButton"
        text: "Stop recording"
        display: AbstractButton.IconOnly
        Accessible.name: "Stop recording"
        ToolTip.visible: hovered
        ToolTip.text: "Stop recording"
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        implicitWidth: 34; implicitHeight: 34
        onClicked: row.stopRequested()
        contentItem: Item {
            Rectangle { anchors.centerIn: parent; width: 11; height: 11; radius: 2; color: "white" }
        }
        background: Rectangle {
            radius: 17
            border.width: stopButton.visualFocus ? 2 : 0
            border.color: row.theme.accent
            gradient: Gradient {
                orientation: Gradient.Vertical
                GradientStop { position: 0; color: row.theme.stopGradientStart }
                GradientStop { position: 1; color: row.theme.stopGradientEnd }
            }
        }
    }
}
