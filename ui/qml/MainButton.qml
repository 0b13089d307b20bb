import QtQuick
import QtQuick.Controls

// The large square connect / disconnect button.
Button {
    id: button
    property bool verified: false
    property int side: 104
    implicitWidth: side
    implicitHeight: side
    // Square: none of the style's insets around the background, and little padding, so the label
    // gets nearly the whole width.
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    padding: 4
    horizontalPadding: 3
    hoverEnabled: true

    background: Rectangle {
        radius: button.side * 0.26
        color: button.verified ? Theme.seed : Theme.idleButton
        opacity: button.enabled ? 1 : 0.45
        Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: button.pressed ? 0.18 : button.hovered ? 0.08 : 0
        }
    }
    FocusRing { cornerRadius: button.side * 0.26 }
    contentItem: Item {
        opacity: button.enabled ? 1 : 0.7
        Column {
            anchors.centerIn: parent
            width: parent.width
            spacing: button.side > 90 ? 6 : 3
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                source: button.verified ? "image://icons/check" : "image://icons/power"
                sourceSize.width: button.side * 0.38
                sourceSize.height: button.side * 0.38
            }
            Label {
                width: parent.width
                text: button.text
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: button.side > 90 ? 13 : 11
                font.weight: Font.DemiBold
                // A label longer than the button (Russian in the compact size) is set smaller, never cut.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 8
                textFormat: Text.PlainText
            }
        }
    }
}
