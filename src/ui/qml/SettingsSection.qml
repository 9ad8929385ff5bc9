import QtQuick
import QtQuick.Layouts

// One titled group of the settings form.
ColumnLayout {
    id: section
    required property Theme theme
    property string title
    default property alias content: body.data
    spacing: 8
    Layout.fillWidth: true
    Accessible.role: Accessible.Grouping
    Accessible.name: title

    Text { textFormat: Text.PlainText; text: section.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: section.theme.secondaryText; Accessible.role: Accessible.Heading; Accessible.name: text }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: body.implicitHeight + 28
        radius: 10
        color: section.theme.cardFill
        border.color: section.theme.cardBorder
        ColumnLayout {
            id: body
            anchors.fill: parent
            anchors.margins: 14
            spacing: 10
        }
    }
}
