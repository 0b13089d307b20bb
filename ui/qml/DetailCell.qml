import QtQuick
import QtQuick.Controls

// One cell of the details grid: a small label above its value; hovering the value shows it whole.
Column {
    id: cell
    property string label
    property string value
    spacing: 3

    Label {
        width: cell.width
        text: cell.label
        color: Theme.muted
        font.pixelSize: Theme.smallSize
        elide: Text.ElideRight
    }
    Label {
        id: valueText
        width: cell.width
        text: cell.value
        color: Theme.text
        font.pixelSize: Theme.bodySize + 1
        font.weight: Font.DemiBold
        elide: Text.ElideRight
        maximumLineCount: 1

        MouseArea {
            id: hover
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.NoButton
        }
        ToolTip.visible: hover.containsMouse
        ToolTip.text: cell.value
        ToolTip.delay: 400
    }
}
