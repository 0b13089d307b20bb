import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Layouts

// The navigation rail at the left: a shield on top, then the three destinations; extended, the
// labels stand beside the icons.
Rectangle {
    id: rail
    property bool extended: false
    property var destinations: []
    implicitWidth: extended ? 200 : 104
    color: Theme.card
    Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 16
        anchors.leftMargin: rail.extended ? 12 : 8
        anchors.rightMargin: rail.extended ? 12 : 8
        spacing: 8

        Image {
            source: "image://icons/shield?color=" + Theme.seed
            sourceSize.width: 36
            sourceSize.height: 36
            Layout.alignment: rail.extended ? Qt.AlignLeft : Qt.AlignHCenter
            Layout.leftMargin: rail.extended ? 12 : 0
            Layout.bottomMargin: 16
        }

        Repeater {
            model: rail.destinations
            // The linter of Qt 6.4 takes the file's ids for unqualified inside a delegate with required
            // properties; they resolve at run time as everywhere.
            // qmllint disable unqualified
            delegate: AbstractButton {
                id: destination
                objectName: "nav-" + index
                required property int index
                required property var modelData
                readonly property bool selected: App.tab === index
                Layout.fillWidth: true
                implicitHeight: rail.extended ? 48 : 64
                padding: 0
                onClicked: App._selectTab(index)
                FocusRing { cornerRadius: rail.extended ? 24 : 16 }

                background: Rectangle {
                    radius: rail.extended ? 24 : 16
                    color: destination.selected ? Theme.selectedFill
                                                : destination.hovered ? Qt.rgba(0.5, 0.5, 0.5, 0.12) : "transparent"
                }
                contentItem: Item {
                    GridLayout {
                        anchors.centerIn: rail.extended ? undefined : parent
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.left: rail.extended ? parent.left : undefined
                        anchors.leftMargin: 16
                        width: rail.extended ? parent.width - 24 : parent.width
                        columns: rail.extended ? 2 : 1
                        columnSpacing: 12
                        rowSpacing: 2
                        Image {
                            source: "image://icons/" + destination.modelData.icon + "?color="
                                    + (destination.selected ? Theme.seed : Theme.muted)
                            sourceSize.width: 24
                            sourceSize.height: 24
                            Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
                        }
                        Label {
                            text: destination.modelData.label
                            color: destination.selected ? Theme.text : Theme.muted
                            font.pixelSize: rail.extended ? 14 : 11
                            font.weight: destination.selected && rail.extended ? Font.DemiBold : Font.Normal
                            elide: Text.ElideRight
                            horizontalAlignment: rail.extended ? Text.AlignLeft : Text.AlignHCenter
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
        // qmllint enable unqualified
        Item { Layout.fillHeight: true }
    }
}
