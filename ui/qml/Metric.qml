import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One traffic box: the label at the left, the value at the right on one line.
Card {
    id: metric
    property string label
    property string value
    implicitHeight: row.implicitHeight + 2 * (Theme.compact ? 12 : 16)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.padding
        anchors.rightMargin: Theme.padding
        spacing: 8
        Label {
            text: metric.label
            color: Theme.muted
            font.pixelSize: Theme.bodySize
            elide: Text.ElideRight
            // The label keeps its width; the value gives way first.
            Layout.preferredWidth: implicitWidth
            Layout.minimumWidth: Math.min(implicitWidth, metric.width / 2)
        }
        Label {
            text: metric.value
            color: Theme.text
            font.pixelSize: Theme.headingSize
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }
}
