import QtQuick
import QtQuick.Layouts

// One numbered onboarding step.
RowLayout {
    required property Theme theme
    property int number: 1
    property string title
    property string detail
    spacing: 10
    Layout.fillWidth: true

    Rectangle {
        Layout.alignment: Qt.AlignTop
        width: 22; height: 22; radius: 11
        color: theme.stepBadgeFill
        Text {
            textFormat: Text.PlainText
            anchors.centerIn: parent
            text: String(number)
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: theme.accent
        }
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Text { textFormat: Text.PlainText; text: title; font.pixelSize: 14; font.weight: Font.DemiBold; color: theme.primaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
        Text { textFormat: Text.PlainText; text: detail; font.pixelSize: 13; color: theme.secondaryText; Layout.fillWidth: true; wrapMode: Text.WordWrap }
    }
}
