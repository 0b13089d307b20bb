import QtQuick
import Orvane.Ui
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
            delegate: AbstractButton {
                id: destination
                objectName: "nav-" + index
                required property int index
                required property var modelData
                readonly property bool selected: App.tab === index
                Layout.fillWidth: true
                Layout.preferredWidth: 1  // equal shares
                Layout.fillHeight: true
                padding: 0
                onClicked: App._selectTab(index)
                FocusRing { cornerRadius: 14; anchors.margins: 2 }

                background: Item {}
                contentItem: Column {
                    spacing: 1
                    topPadding: 5
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 56
                        height: 26
                        radius: 13
                        color: destination.selected ? Theme.selectedFill : "transparent"
                        Image {
                            anchors.centerIn: parent
                            source: "image://icons/" + destination.modelData.icon + "?color="
                                    + (destination.selected ? Theme.seed : Theme.muted)
                            sourceSize.width: 22
                            sourceSize.height: 22
                        }
                    }
                    Label {
                        width: parent.width
                        text: destination.modelData.label
                        color: destination.selected ? Theme.text : Theme.muted
                        font.pointSize: 11  // the bar's labels are 11-point
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
