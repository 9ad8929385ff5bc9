import QtQuick
import QtQuick.Controls.Basic

// A drop-down choice in the interface's palette.
ComboBox {
    id: control
    required property Theme theme
    font.pixelSize: 13
    focusPolicy: Qt.StrongFocus

    contentItem: Text {
        textFormat: Text.PlainText
        leftPadding: 10
        rightPadding: control.indicator.width + 6
        text: control.displayText
        font: control.font
        color: control.theme.primaryText
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    indicator: Text {
        textFormat: Text.PlainText
        x: control.width - width - 10
        y: (control.height - height) / 2
        text: "\u25BE"
        font.pixelSize: 13
        color: control.theme.secondaryText
    }
    background: Rectangle {
        implicitHeight: 32
        implicitWidth: 160
        radius: 8
        color: control.theme.borderedButtonFill
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? control.theme.accent : control.theme.borderedButtonBorder
    }
    delegate: ItemDelegate {
        id: row
        required property var modelData
        required property int index
        width: control.width
        highlighted: control.highlightedIndex === index
        contentItem: Text {
            textFormat: Text.PlainText
            text: row.modelData[control.textRole]
            font: control.font
            color: row.highlighted ? control.theme.textOnAccent : control.theme.primaryText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle { color: row.highlighted ? control.theme.accent : control.theme.cardFill }
    }
    popup: Popup {
        y: control.height + 2
        width: control.width
        implicitHeight: contentItem.implicitHeight + 2
        padding: 1
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: control.popup.visible ? control.delegateModel : null
            currentIndex: control.highlightedIndex
        }
        background: Rectangle {
            radius: 8
            color: control.theme.cardFill
            border.color: control.theme.cardBorder
        }
    }
}
