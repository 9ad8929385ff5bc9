import QtQuick
import QtQuick.Window

// The tray panel window; the desktop interface places, shows and hides it.
Window {
    id: window
    objectName: "panelWindow"
    required property var model
    required property var ui
    title: ui.appDisplayName
    width: 380
    height: content.implicitHeight
    minimumWidth: 380
    maximumWidth: 380
    color: "transparent"

    PanelContent {
        id: content
        model: window.model
        ui: window.ui
        shown: window.visible
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: window.ui.dismissPanel()
    }
}
