import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Layouts

// One catalog record: the favourite star, country and protocol, the server id with the site
// measurement, and the button that pins the server.
Card {
    id: card
    required property string serverId
    required property string protocol
    required property string title
    required property string body
    required property bool favorite
    required property bool inUse
    implicitHeight: row.implicitHeight + 2 * (Theme.compact ? 10 : 14)
    border.width: card.inUse ? 2 : 0
    border.color: Theme.seed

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
            FocusRing {}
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
                // A long country name takes a second line rather than being cut.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            // The server of the connection in place.
            Label {
                objectName: "in-use"
                visible: card.inUse
                text: qsTr("In use")
                color: Theme.seed
                font.pixelSize: Theme.smallSize
                font.weight: Font.DemiBold
                font.capitalization: Font.AllUppercase
                font.letterSpacing: 1.2
                Layout.fillWidth: true
                elide: Text.ElideRight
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
            onClicked: App._selectServer(card.serverId, card.protocol)
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
