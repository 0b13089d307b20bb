import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Page 1: the catalog's servers, searchable, with favourites and a way to pin one server.
PageFrame {
    id: page

    Label {
        text: qsTr("Verified servers")
        color: Theme.text
        font.pixelSize: Theme.titleSize
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        width: parent.width
    }

    TextField {
        id: search
        objectName: "search"
        width: parent.width
        text: App.query
        placeholderText: qsTr("Country, server or protocol")
        leftPadding: 40
        color: Theme.text
        font.pixelSize: Theme.bodySize + 1
        onTextEdited: App._setQuery(text)

        Image {
            source: "image://icons/search?color=" + Theme.muted
            sourceSize.width: 22
            sourceSize.height: 22
            x: 8
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Notice {
        objectName: "servers-notice"
        visible: App.serversNotice !== ""
        width: parent.width
        text: App.serversNotice
    }

    ProgressBar {
        objectName: "catalog-progress"
        visible: App.catalogLoading
        indeterminate: true
        width: parent.width
    }

    Label {
        objectName: "no-servers"
        visible: App.showNoServers
        width: parent.width
        topPadding: Theme.gap
        bottomPadding: Theme.gap
        text: qsTr("No matching servers yet. Refresh the catalog later.")
        color: Theme.muted
        font.pixelSize: Theme.bodySize
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    Repeater {
        model: App.serverCards
        // Delegates live in the page's column, beside the Repeater.
        ServerCard { width: parent ? parent.width : 0 }
    }

    OutlinedButton {
        objectName: "refresh"
        text: qsTr("Refresh")
        icon.source: "image://icons/refresh"
        onClicked: App._catalog()
    }
}
