import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A settings row without action: an optional icon, the title with an optional second line, and an
// optional value at the right in semi-bold.
RowLayout {
    id: row
    property string icon
    property string title
    property string subtitle
    property string value
    property alias valueObjectName: valueText.objectName
    spacing: 12

    Image {
        visible: row.icon !== ""
        source: row.icon === "" ? "" : "image://icons/" + row.icon + "?color=" + Theme.seed
        sourceSize: Qt.size(22, 22)
        Layout.alignment: Qt.AlignVCenter
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Label {
            text: row.title
            color: Theme.text
            font.pixelSize: Theme.bodySize + 1
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: row.subtitle !== ""
            text: row.subtitle
            color: Theme.muted
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Label {
        id: valueText
        visible: row.value !== ""
        text: row.value
        color: Theme.text
        font.pixelSize: Theme.bodySize + 1
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignRight
        // A long value (a server id) wraps within its half of the row instead of pushing the
        // title out.
        wrapMode: Text.WrapAnywhere
        Layout.preferredWidth: Math.min(implicitWidth, row.width / 2)
        Layout.alignment: Qt.AlignVCenter
    }
}
