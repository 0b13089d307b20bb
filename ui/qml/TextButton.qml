import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button that is only its label, in the seed colour; hovering or pressing tints it flat.
Button {
    id: button
    flat: true
    font.capitalization: Font.MixedCase
    hoverEnabled: true
    Material.foreground: Theme.seed
    background: Rectangle {
        implicitHeight: 40
        radius: height / 2
        color: button.pressed ? Qt.rgba(0.13, 0.73, 0.6, 0.18) : button.hovered && button.enabled ? Qt.rgba(0.13, 0.73, 0.6, 0.08) : "transparent"
    }
    FocusRing { anchors.topMargin: button.topInset - 3; anchors.bottomMargin: button.bottomInset - 3 }
}
