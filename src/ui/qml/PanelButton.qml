import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The panel's buttons: "primary" (filled accent), "destructive" (filled red),
// "bordered", "inline" (small, inside a card), "utility" (footer row with a
// chevron) and "plain" (text only).
Button {
    id: control
    required property Theme theme
    property string kind: "primary"
    property bool isLoading: false
    property string glyph: "" // a short text mark drawn before the title
    property int fontSize: kind === "inline" || kind === "plain" || kind === "utility" ? 13 : 14

    Accessible.name: text
    Accessible.role: Accessible.Button
    // A screen reader reads the spinner's meaning with the button.
    Accessible.description: isLoading ? "In progress" : ""
    opacity: enabled ? 1 : 0.55
    focusPolicy: Qt.StrongFocus
    padding: kind === "plain" ? 2 : kind === "inline" ? 6 : kind === "utility" ? 8 : 12
    leftPadding: kind === "plain" ? 2 : 10
    rightPadding: leftPadding
    hoverEnabled: true

    readonly property color fillColor: {
        if (kind === "primary") return control.down ? theme.accentPressed : theme.accent
        if (kind === "destructive") return theme.recordingRed
        if (kind === "bordered") return theme.borderedButtonFill
        if (kind === "inline" || kind === "utility") return control.hovered ? theme.cardBorder : theme.subtleButtonFill
        return "transparent"
    }
    readonly property color textColor: (kind === "primary" || kind === "destructive") ? theme.textOnAccent
        : kind === "plain" ? theme.secondaryText : theme.primaryText

    contentItem: RowLayout {
        spacing: 6
        BusyIndicator {
            visible: control.isLoading
            // Only on screen: an animation in a hidden window keeps the application
            // waking at the frame rate until the window is drawn again.
            running: control.isLoading && control.Window.window !== null && control.Window.window.visible
            implicitWidth: control.fontSize + 2
            implicitHeight: control.fontSize + 2
            Accessible.ignored: true
        }
        Text {
            textFormat: Text.PlainText
            visible: control.glyph.length > 0 && !control.isLoading
            text: control.glyph
            font.pixelSize: control.fontSize
            color: control.textColor
            Accessible.ignored: true
        }
        Text {
            textFormat: Text.PlainText
            text: control.text
            font.pixelSize: control.fontSize
            font.weight: control.kind === "plain" || control.kind === "bordered" ? Font.Medium : Font.DemiBold
            color: control.textColor
            horizontalAlignment: control.kind === "utility" ? Text.AlignLeft : Text.AlignHCenter
            Layout.fillWidth: true
            // Never cut an action's name short: wrap when the space is too narrow.
            wrapMode: Text.WordWrap
        }
        Text {
            textFormat: Text.PlainText
            visible: control.kind === "utility"
            text: "\u203A"
            font.pixelSize: 16
            color: control.theme.tertiaryText
            Accessible.ignored: true
        }
    }
    background: Rectangle {
        implicitHeight: control.kind === "plain" ? 20 : control.kind === "inline" ? 28 : control.kind === "utility" ? 32 : 44
        radius: control.kind === "utility" || control.kind === "inline" ? 8 : 12
        color: control.fillColor
        border.width: control.kind === "bordered" ? 1 : (control.visualFocus ? 2 : 0)
        border.color: control.visualFocus ? control.theme.accent : control.theme.borderedButtonBorder
    }
}
