import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button with an outline and no fill.
Button {
    id: button
    flat: true
    font.capitalization: Font.MixedCase
    hoverEnabled: true
    Material.foreground: Theme.seed
    icon.color: Theme.seed
    background: Rectangle {
        implicitHeight: 40
        radius: height / 2
        color: button.pressed ? Qt.rgba(0.13, 0.73, 0.6, 0.18) : button.hovered ? Qt.rgba(0.13, 0.73, 0.6, 0.08) : "transparent"
        border.width: 1
        border.color: button.enabled ? Theme.seed : Theme.outline
    }
    FocusRing { anchors.topMargin: button.topInset - 3; anchors.bottomMargin: button.bottomInset - 3 }
}
