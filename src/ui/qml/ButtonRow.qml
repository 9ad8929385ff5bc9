import QtQuick
import QtQuick.Layouts

// Buttons side by side when their whole titles fit, else one per line, so a
// button never cuts its title short (long titles, large fonts, scaled screens).
GridLayout {
    id: row
    columnSpacing: 10
    rowSpacing: 8
    Layout.fillWidth: true

    readonly property real neededWidth: {
        var total = 0
        var count = 0
        for (var i = 0; i < children.length; ++i) {
            if (!children[i].visible)
                continue
            total += children[i].implicitWidth
            count += 1
        }
        return total + Math.max(0, count - 1) * columnSpacing
    }
    columns: width <= 0 || neededWidth <= width ? Math.max(1, children.length) : 1
}
