import QtQuick

// A label of the settings form.
Text {
    textFormat: Text.PlainText
    required property Theme theme
    font.pixelSize: 13
    color: theme.primaryText
}
