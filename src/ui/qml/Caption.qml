import QtQuick
import QtQuick.Layouts

Text {
    textFormat: Text.PlainText
    required property Theme theme
    font.pixelSize: 12
    color: theme.secondaryText
    wrapMode: Text.WordWrap
    Layout.fillWidth: true
}
