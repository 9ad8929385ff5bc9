import QtQuick

// The product logo, or the display name when the image cannot be loaded.
Item {
    required property Theme theme
    property string fallbackText: "Kestrova"
    implicitHeight: 28
    implicitWidth: logo.status === Image.Ready ? logo.paintedWidth : fallback.implicitWidth

    Image {
        id: logo
        height: 28
        source: "qrc:/kestrova/branding/logo-horizontal.svg"
        sourceSize.height: 28 * 2
        fillMode: Image.PreserveAspectFit
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: fallback
        visible: logo.status !== Image.Ready
        text: parent.fallbackText
        font.pixelSize: 20
        font.weight: Font.DemiBold
        color: parent.theme.primaryText
    }
}
