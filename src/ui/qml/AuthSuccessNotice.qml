import QtQuick
import QtQuick.Layouts
import QtQuick.Window

// "Signed in to Kestrova" with the account sync's message.
Window {
    id: window
    objectName: "authSuccessWindow"
    required property var model
    required property var ui
    required property var presenter
    title: "Signed in to " + ui.appDisplayName
    width: card.implicitWidth
    height: card.implicitHeight
    color: "transparent"

    Theme { id: appTheme; dark: window.ui.darkAppearance }

    OverlayCard {
        id: card
        theme: appTheme
        RowLayout {
            width: parent.width
            spacing: 12
            Text { textFormat: Text.PlainText; text: "\u2714"; color: appTheme.success; font.pixelSize: 20; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignTop; Accessible.ignored: true }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Text { textFormat: Text.PlainText; text: "Signed in to " + window.ui.appDisplayName; font.pixelSize: 15; font.weight: Font.DemiBold; color: appTheme.primaryText; Layout.fillWidth: true }
                Text { textFormat: Text.PlainText; objectName: "noticeMessage"; text: window.presenter.message; font.pixelSize: 13; color: appTheme.secondaryText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
            }
            CloseButton { theme: appTheme; Layout.alignment: Qt.AlignTop; onClicked: window.presenter.dismiss() }
        }
    }
}
