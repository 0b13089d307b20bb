pragma Singleton
import QtQuick

// Colours, sizes and the two layout flags shared by every part of the window.
QtObject {
    property bool dark: true
    property bool compact: false

    readonly property color seed: "#21B99A"
    readonly property color page: dark ? "#10191F" : "#F3F7F5"
    readonly property color card: dark ? "#1A272E" : "#FFFFFF"
    readonly property color text: dark ? "#E4EEEA" : "#13201B"
    readonly property color muted: dark ? "#9BB0A8" : "#55685F"
    readonly property color outline: dark ? "#36515A" : "#BFD0C8"
    readonly property color noticeFill: dark ? "#163631" : "#DBF2EA"
    readonly property color selectedFill: dark ? "#1F4A41" : "#CDEFE3"
    readonly property color idleButton: "#27463F"
    // The error role: its text and icon colour, and the fill of an error notice.
    readonly property color error: dark ? "#FFB4AB" : "#B3261E"
    readonly property color errorFill: dark ? "#3D2321" : "#FBE4E1"
    // Keyboard focus rings: light on the dark theme, dark on the light one.
    readonly property color focus: dark ? "#8FF5DA" : "#0B5C4C"

    readonly property int cardRadius: 20
    readonly property int padding: compact ? 12 : 20
    readonly property int gap: compact ? 10 : 16
    readonly property real titleSize: compact ? 20 : 26
    readonly property real headingSize: compact ? 15 : 17
    readonly property real bodySize: compact ? 13 : 14
    readonly property real smallSize: compact ? 11 : 12
    readonly property int themeAnimation: 200
}
