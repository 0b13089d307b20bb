import QtQuick
import QtQuick.Templates as T

// The ring around a control that the keyboard has reached (Tab), drawn just outside it.
Rectangle {
    id: ring
    // The control the ring belongs to: the ring's parent unless set.
    property T.Control control: parent as T.Control
    property real cornerRadius: height / 2
    objectName: "focus-ring"
    anchors.fill: parent
    anchors.margins: -3
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.focus
    visible: ring.control !== null && ring.control.visualFocus
    z: 100
}
