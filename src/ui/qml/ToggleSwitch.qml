import QtQuick
import QtQuick.Controls.Basic

// A labelled on/off switch in the interface's palette.
Switch {
    id: control
    required property Theme theme
    Accessible.name: text
    focusPolicy: Qt.StrongFocus
    spacing: 10
    padding: 2

    indicator: Rectangle {
        implicitWidth: 38
        implicitHeight: 22
        x: control.leftPadding
        y: (control.height - height) / 2
        radius: height / 2
        color: control.checked ? control.theme.accent : control.theme.subtleButtonFill
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? control.theme.accentPressed
            : control.checked ? control.theme.accent : control.theme.borderedButtonBorder
        opacity: control.enabled ? 1 : 0.55
        Rectangle {
            width: 16; height: 16; radius: 8
            y: 3
            x: control.checked ? parent.width - width - 3 : 3
            color: "#FFFFFF"
            border.width: control.checked ? 0 : 1
            border.color: control.theme.borderedButtonBorder
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Text {
        textFormat: Text.PlainText
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        font.pixelSize: 13
        color: control.theme.primaryText
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        opacity: control.enabled ? 1 : 0.55
    }
}
