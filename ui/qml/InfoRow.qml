import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A settings row without action: an optional icon, the title with an optional second line, and an
// optional value at the right in semi-bold. The value keeps its whole width (up to 60 % of the
// row, beyond which it gives way in its middle); the title wraps in what is left.
Item {
    id: row
    property string icon
    property string title
    property string subtitle
    property string value
    property alias valueObjectName: valueText.objectName
    implicitHeight: Math.max(texts.implicitHeight, valueText.implicitHeight, row.icon !== "" ? 22 : 0)

    Image {
        id: image
        visible: row.icon !== ""
        source: row.icon === "" ? "" : "image://icons/" + row.icon + "?color=" + Theme.seed
        sourceSize.width: 22
        sourceSize.height: 22
        anchors.verticalCenter: parent.verticalCenter
    }
    ColumnLayout {
        id: texts
        spacing: 2
        anchors.left: image.visible ? image.right : parent.left
        anchors.leftMargin: image.visible ? 12 : 0
        anchors.right: valueText.visible ? valueText.left : parent.right
        anchors.rightMargin: valueText.visible ? 12 : 0
        anchors.verticalCenter: parent.verticalCenter
        Label {
            text: row.title
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: Theme.bodySize + 1
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: row.subtitle !== ""
            text: row.subtitle
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Label {
        id: valueText
        visible: row.value !== ""
        width: Math.min(implicitWidth, row.width * 0.6)
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: row.value
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: Theme.bodySize + 1
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideMiddle
    }
}
