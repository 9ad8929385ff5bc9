import QtQuick
import QtQuick.Controls.Basic

// The "xmark" close control of the floating panels, 24 x 24 in a circle.
Button {
    id: control
    required property Theme theme
    text: "Close"
    Accessible.name: "Close"
    implicitWidth: 24; implicitHeight: 24
    focusPolicy: Qt.StrongFocus
    contentItem: Text {
        textFormat: Text.PlainText
        text: "\u2715"; font.pixelSize: 11; font.weight: Font.DemiBold
        color: control.theme.secondaryText
        horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle { radius: 12; color: control.theme.subtleButtonFill; border.width: control.visualFocus ? 2 : 0; border.color: control.theme.accent }
}
