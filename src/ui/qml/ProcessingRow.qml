import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A spinner, the title and a second line (the detail, or the default line).
RowLayout {
    required property Theme theme
    property string title
    property string detail
    spacing: 10
    Layout.fillWidth: true
    BusyIndicator {
        // Only on screen: an animation in a hidden window keeps the application
        // waking at the frame rate until the window is drawn again.
        running: parent.visible && Window.window !== null && Window.window.visible
        implicitWidth: 22; implicitHeight: 22
        Layout.alignment: Qt.AlignTop
        Accessible.name: "Processing"
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text { textFormat: Text.PlainText; text: title; font.pixelSize: 13; font.weight: Font.DemiBold; color: theme.primaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
        Text {
            textFormat: Text.PlainText
            text: detail.length > 0 ? detail : "Preparing the recording before upload."
            font.pixelSize: 13; color: theme.secondaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap
        }
    }
}
