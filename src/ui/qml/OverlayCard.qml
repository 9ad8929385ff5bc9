import QtQuick

// The floating panels' card: 16 points of padding, 388 wide, radius 18.
Rectangle {
    id: card
    required property Theme theme
    default property alias content: holder.data
    width: 388
    implicitWidth: 388
    implicitHeight: holder.childrenRect.height + 32
    radius: 18
    clip: true
    border.color: theme.cardBorder
    border.width: 1
    gradient: Gradient {
        GradientStop { position: 0; color: card.theme.cardFill }
        GradientStop { position: 1; color: card.theme.backgroundBottom }
    }
    Item {
        id: holder
        x: 16; y: 16
        width: parent.width - 32
        height: childrenRect.height
    }
}
