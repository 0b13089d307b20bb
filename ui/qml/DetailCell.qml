import QtQuick
import QtQuick.Controls

// One cell of the details grid: a small label above its value; hovering the value shows it whole.
Column {
    id: cell
    property string label
    property string value
    // The width that shows the label and the value whole.
    readonly property real naturalWidth: Math.max(labelText.implicitWidth, valueText.implicitWidth)
    spacing: 3

    Label {
        id: labelText
        width: cell.width
        text: cell.label
        textFormat: Text.PlainText
        color: Theme.muted
        font.pixelSize: Theme.smallSize
        elide: Text.ElideRight
    }
    Label {
        id: valueText
        width: cell.width
        text: cell.value
        textFormat: Text.PlainText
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
        // The style's tool tip would read markup in a value from the service; this one shows text.
        ToolTip {
            id: tip
            visible: hover.containsMouse
            delay: 400
            text: cell.value
            contentItem: Text {
                text: tip.text
                textFormat: Text.PlainText
                font: tip.font
                wrapMode: Text.Wrap
                color: Theme.page
            }
            background: Rectangle {
                radius: 6
                color: Theme.text
            }
        }
    }
}
