import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The window frame: navigation, header, the page of the selected tab and the footer.
ApplicationWindow {
    id: window
    width: 920
    height: 640
    visible: false
    title: "Orvane VPN"
    font.family: "sans"

    readonly property bool narrow: width < 720
    readonly property bool extendedRail: !narrow && width >= 1050
    readonly property bool compact: narrow || height < 600
    readonly property var destinations: [
        { icon: "power", label: qsTr("Connection") },
        { icon: "globe", label: qsTr("Servers") },
        { icon: "sliders", label: qsTr("Settings") }
    ]

    Binding { target: Theme; property: "dark"; value: App.dark }
    Binding { target: Theme; property: "compact"; value: window.compact }

    Material.theme: App.dark ? Material.Dark : Material.Light
    Material.accent: Theme.seed
    Material.primary: Theme.seed
    color: Theme.page
    Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        NavRail {
            visible: !window.narrow
            extended: window.extendedRail
            destinations: window.destinations
            Layout.fillHeight: true
        }

        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Header: the product name and the theme button.
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.padding + 4
                Layout.rightMargin: Theme.padding - 4
                Layout.topMargin: window.compact ? 4 : 10
                spacing: 6
                Label {
                    text: "Orvane"
                    color: Theme.text
                    font.pixelSize: window.compact ? 20 : 24
                    font.weight: Font.Bold
                }
                Label {
                    text: "VPN"
                    color: Theme.seed
                    font.pixelSize: window.compact ? 20 : 24
                    font.weight: Font.Bold
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "theme-button"
                    icon.source: App.dark ? "image://icons/light_mode" : "image://icons/dark_mode"
                    icon.color: Theme.text
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Change theme")
                    onClicked: App._toggleTheme()
                    FocusRing { anchors.margins: 2 }
                }
            }

            // Body: the selected page, built anew (and so at its top) whenever it is selected.
            Loader {
                id: body
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: App.tab === 1 ? serversPage : App.tab === 2 ? settingsPage : connectionPage
            }

            Label {
                objectName: "footer"
                visible: !window.compact
                text: qsTr("When connected, traffic goes to the selected VPN server.")
                color: Theme.muted
                font.pixelSize: 12
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Layout.margins: 8
            }

            BottomBar {
                visible: window.narrow
                destinations: window.destinations
                Layout.fillWidth: true
            }
        }
    }

    Component { id: connectionPage; ConnectionPage {} }
    Component { id: serversPage; ServersPage {} }
    Component { id: settingsPage; SettingsPage {} }

    Dialog {
        id: recoveryDialog
        objectName: "recovery-dialog"
        visible: App.confirmingRecovery
        modal: true
        anchors.centerIn: parent
        width: Math.min(window.width - 48, 460)
        title: qsTr("Restore internet access?")
        onClosed: if (App.confirmingRecovery) App._answerRecovery(false)
        Material.background: Theme.card
        // Flat like the cards: no shadow layer.
        background: Rectangle {
            radius: Theme.cardRadius
            color: Theme.card
        }
        Overlay.modal: Rectangle { color: "#99000000" }

        Label {
            width: recoveryDialog.availableWidth
            text: qsTr("The VPN service will stop and Orvane blocking will be removed. Internet traffic will go directly, without VPN protection. Administrator authentication is required.")
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            background: Item {}
            TextButton {
                objectName: "recovery-cancel"
                text: qsTr("Cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole // qmllint disable
                onClicked: App._answerRecovery(false)
            }
            FilledButton {
                objectName: "recovery-restore"
                text: qsTr("Restore")
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole // qmllint disable
                onClicked: App._answerRecovery(true)
            }
        }
    }
}
