import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The bottom navigation bar of the narrow layout.
Rectangle {
    id: bar
    property var destinations: []
    implicitHeight: 56
    color: Theme.card
    Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: bar.destinations
            delegate: ItemDelegate {
                id: destination
                objectName: "nav-" + index
                required property int index
                required property var modelData
                readonly property bool selected: app.tab === index
                Layout.fillWidth: true
                Layout.fillHeight: true
                padding: 0
                onClicked: app._selectTab(index)

                background: Item {}
                contentItem: Column {
                    spacing: 2
                    topPadding: 6
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 56
                        height: 28
                        radius: 14
                        color: destination.selected ? Theme.selectedFill : "transparent"
                        Image {
                            anchors.centerIn: parent
                            source: "image://icons/" + destination.modelData.icon + "?color="
                                    + (destination.selected ? Theme.seed : Theme.muted)
                            sourceSize: Qt.size(22, 22)
                        }
                    }
                    Label {
                        width: parent.width
                        text: destination.modelData.label
                        color: destination.selected ? Theme.text : Theme.muted
                        font.pointSize: 11
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
