import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An information box: an information icon and a sentence; the page's spacing is its gap.
Item {
    id: notice
    property string text
    implicitHeight: box.implicitHeight

    Rectangle {
        id: box
        width: parent.width
        implicitHeight: row.implicitHeight + 2 * 12
        radius: 14
        color: Theme.noticeFill
        Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            Image {
                source: "image://icons/info?color=" + Theme.seed
                sourceSize: Qt.size(22, 22)
                Layout.alignment: Qt.AlignTop
            }
            Label {
                text: notice.text
                wrapMode: Text.Wrap
                color: Theme.text
                font.pixelSize: Theme.bodySize
                Layout.fillWidth: true
            }
        }
    }
}
