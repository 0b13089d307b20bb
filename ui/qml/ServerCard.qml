import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Layouts

// One catalog record: the favourite star, country and protocol, the server id with the site
// measurement, and the button that pins the server.
Card {
    id: card
    required property string serverId
    required property string title
    required property string body
    required property bool favorite
    implicitHeight: row.implicitHeight + 2 * (Theme.compact ? 10 : 14)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.compact ? 6 : 12
        anchors.rightMargin: Theme.compact ? 8 : 12
        spacing: Theme.compact ? 4 : 8

        ToolButton {
            id: star
            objectName: "favorite"
            // A record without a server id cannot be remembered.
            enabled: card.serverId !== ""
            icon.source: card.favorite ? "image://icons/star" : "image://icons/star_outline"
            icon.color: card.favorite ? Theme.seed : Theme.muted
            hoverEnabled: true
            // A flat highlight instead of the style's ripple, like the other buttons.
            background: Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: width / 2
                color: star.pressed ? Qt.rgba(0.13, 0.73, 0.6, 0.18) : star.hovered && star.enabled ? Qt.rgba(0.13, 0.73, 0.6, 0.08) : "transparent"
            }
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Favorite")
            onClicked: App._toggleFavorite(card.serverId)
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            Label {
                objectName: "server-title"
                text: card.title
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: Theme.headingSize
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            Label {
                objectName: "server-body"
                text: card.body
                textFormat: Text.PlainText
                color: Theme.muted
                font.pixelSize: Theme.bodySize
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }

        TextButton {
            objectName: "select"
            text: qsTr("Select")
            enabled: !App.active && card.serverId !== ""
            onClicked: App._selectServer(card.serverId)
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
