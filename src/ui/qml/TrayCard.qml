import QtQuick
import QtQuick.Layouts

// A rounded card grouping one block of the panel.
Rectangle {
    id: card
    required property Theme theme
    default property alias content: column.data
    property int padding: 14
    property alias spacing: column.spacing

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + padding * 2
    radius: 12
    color: theme.cardFill
    border.color: theme.cardBorder
    border.width: 1

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: card.padding
        spacing: 6
    }
}
