import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A notice box: an icon and a sentence; the page's spacing is its gap. An error notice takes the
// theme's error colours and icon, an information one the seed colour. A notice may carry a command
// for a terminal, shown selectable below the sentence, and a dismissible one has a close button.
Item {
    id: notice
    property string text
    property bool error: false
    property string command
    property bool dismissible: false
    signal dismissed()
    implicitHeight: box.implicitHeight

    Rectangle {
        id: box
        width: parent.width
        implicitHeight: row.implicitHeight + 2 * 12
        radius: 14
        color: notice.error ? Theme.errorFill : Theme.noticeFill
        border.width: notice.error ? 1 : 0
        border.color: Theme.error
        Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            Image {
                objectName: "notice-icon"
                source: notice.error ? "image://icons/error?color=" + Theme.error
                                     : "image://icons/info?color=" + Theme.seed
                sourceSize.width: 22
                sourceSize.height: 22
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 8
                Layout.fillWidth: true
                Label {
                    text: notice.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: Theme.bodySize
                    Layout.fillWidth: true
                }
                // Selectable, so that it can be copied into a terminal.
                TextEdit {
                    objectName: "notice-command"
                    visible: notice.command !== ""
                    text: notice.command
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: Theme.text
                    selectionColor: Theme.seed
                    font.family: "monospace"
                    font.pixelSize: Theme.bodySize
                    Layout.fillWidth: true
                }
            }
            ToolButton {
                id: dismiss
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
                FocusRing {}
            }
        }
    }
}
