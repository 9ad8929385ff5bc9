import QtQuick
import QtQuick.Controls.Basic

// A one-line text field in the interface's palette.
TextField {
    id: control
    required property Theme theme
    font.pixelSize: 13
    color: theme.primaryText
    placeholderTextColor: theme.tertiaryText
    selectionColor: theme.accent
    selectedTextColor: theme.textOnAccent
    padding: 8
    background: Rectangle {
        implicitHeight: 32
        implicitWidth: 160
        radius: 8
        color: control.readOnly ? control.theme.subtleButtonFill : control.theme.cardFill
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? control.theme.accent : control.theme.borderedButtonBorder
    }
    // The style's placeholder would read markup, and a placeholder can name
    // what came from outside (a speaker's key).
    Component.onCompleted: {
        for (let i = 0; i < children.length; ++i) {
            if (children[i].textFormat !== undefined)
                children[i].textFormat = Text.PlainText
        }
    }
}
