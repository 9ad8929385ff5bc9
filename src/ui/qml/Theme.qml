import QtQuick

// The two palettes of the interface; `dark` follows the desktop's appearance.
QtObject {
    property bool dark: false

    readonly property color backgroundTop: dark ? "#1C1F26" : "#F7F8FB"
    readonly property color backgroundBottom: dark ? "#14161B" : "#EDEFF5"
    readonly property color surfaceBorder: dark ? "#2C313C" : "#D9DDE6"
    readonly property color cardFill: dark ? "#232731" : "#FFFFFF"
    readonly property color cardBorder: dark ? "#323846" : "#E1E4EC"
    readonly property color primaryText: dark ? "#F2F4F8" : "#161A22"
    readonly property color secondaryText: dark ? "#A7AEBD" : "#5A6272"
    readonly property color tertiaryText: dark ? "#7C8496" : "#8A91A0"
    readonly property color accent: dark ? "#5B8CFF" : "#2F6BFF"
    readonly property color accentPressed: dark ? "#4576EA" : "#2257D8"
    readonly property color textOnAccent: "#FFFFFF"
    readonly property color recordingRed: Qt.rgba(0.86, 0.18, 0.16, 1)
    readonly property color recordingRedPartner: Qt.rgba(0.8, 0.2, 0.16, 1)
    readonly property color borderedButtonFill: dark ? "#2A2F3A" : "#FFFFFF"
    readonly property color borderedButtonBorder: dark ? "#3A4152" : "#CDD2DD"
    readonly property color subtleButtonFill: dark ? "#262A34" : "#F0F2F7"
    readonly property color stepBadgeFill: dark ? "#2E3B5E" : "#E3EBFF"
    readonly property color success: dark ? "#43C46B" : "#1E9E4A"
    readonly property color warning: dark ? "#F2A33A" : "#D9820F"

    // Fixed by design: the level meter's amber and the stop button's gradient.
    readonly property color meterAmber: Qt.rgba(0.95, 0.69, 0.21, 1)
    readonly property color stopGradientStart: Qt.rgba(0.89, 0.28, 0.24, 1)
    readonly property color stopGradientEnd: Qt.rgba(0.8, 0.2, 0.16, 1)
}
