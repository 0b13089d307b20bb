import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An information box: an information icon and a sentence; the page's spacing is its gap. A
// dismissible one has a close button at the right.
Item {
    id: notice
    property string text
    property bool dismissible: false
    signal dismissed()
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
                sourceSize.width: 22
                sourceSize.height: 22
                Layout.alignment: Qt.AlignTop
            }
            Label {
                text: notice.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.text
                font.pixelSize: Theme.bodySize
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "dismiss"
                visible: notice.dismissible
                icon.source: "image://icons/close"
                icon.color: Theme.muted
                icon.width: 18
                icon.height: 18
                padding: 4
                topInset: 0
                bottomInset: 0
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Dismiss")
                onClicked: notice.dismissed()
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: -4
                Layout.bottomMargin: -4
            }
        }
    }
}
