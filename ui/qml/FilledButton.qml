import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filled pill button in the seed colour, flat like the cards.
Button {
    id: button
    font.capitalization: Font.MixedCase
    Material.foreground: "white"
    icon.color: "white"
    hoverEnabled: true
    background: Rectangle {
        implicitHeight: 40
        radius: height / 2
        color: button.enabled ? Theme.seed : Theme.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: button.pressed ? 0.2 : button.hovered ? 0.1 : 0
        }
    }
    FocusRing { anchors.topMargin: button.topInset - 3; anchors.bottomMargin: button.bottomInset - 3 }
}
