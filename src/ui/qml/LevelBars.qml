import QtQuick

// The level meter: bar i is lit when level >= (i + 1) / barCount.
Row {
    id: bars
    property real level: 0
    property color color: "orange"
    property int barCount: 24
    readonly property var heights: [8, 11, 14, 17, 14, 11]
    readonly property int litCount: Math.max(0, Math.min(barCount, Math.floor(level * barCount + 1e-9)))
    spacing: 2
    height: 18
    // Read by assistive technology as a progress bar from 0 to 1.
    readonly property real value: level
    readonly property real minimumValue: 0
    readonly property real maximumValue: 1
    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Audio level"
    Accessible.description: Math.round(level * 100) + " %"

    Behavior on level { NumberAnimation { duration: 80; easing.type: Easing.Linear } }

    Repeater {
        model: bars.barCount
        Rectangle {
            required property int index
            width: 4
            height: bars.heights[index % 6]
            anchors.bottom: parent ? parent.bottom : undefined
            radius: 1.5
            color: bars.color
            opacity: index < bars.litCount ? 1 : 0.18
        }
    }
}
