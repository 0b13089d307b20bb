import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Layouts

// Page 2: the language, the rest of the user's selection, fixed facts about protection and the
// version. Selection controls are disabled while a connection is active; the language never is.
PageFrame {
    Label {
        text: qsTr("Settings")
        color: Theme.text
        font.pixelSize: Theme.titleSize
        font.weight: Font.Bold
        wrapMode: Text.Wrap
        width: parent.width
    }

    Card {
        width: parent.width
        implicitHeight: languageRow.implicitHeight + 2 * Theme.padding
        SwitchRow {
            id: languageRow
            anchors.fill: parent
            anchors.margins: Theme.padding
            switchObjectName: "language-switch"
            title: App.languageLabel
            checked: App.english
            onToggled: (on) => App._setEnglish(on)
        }
    }

    Card {
        width: parent.width
        implicitHeight: notificationsRow.implicitHeight + 2 * Theme.padding
        SwitchRow {
            id: notificationsRow
            anchors.fill: parent
            anchors.margins: Theme.padding
            switchObjectName: "notifications-switch"
            title: qsTr("Notifications")
            subtitle: qsTr("When the connection is made, lost or paused while the window is in the background")
            checked: App.notifications
            onToggled: (on) => App._setNotifications(on)
        }
    }

    Card {
        width: parent.width
        implicitHeight: selection.implicitHeight + 2 * Theme.padding

        ColumnLayout {
            id: selection
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: Theme.gap

            Dropdown {
                comboObjectName: "mode"
                label: qsTr("Connection mode")
                choices: App.modeChoices
                currentIndex: App.modeIndex
                enabled: App.selectionEnabled
                onChosen: (value) => App._setMode(value)
                Layout.fillWidth: true
            }
            Dropdown {
                comboObjectName: "country"
                label: qsTr("Country")
                choices: App.countryChoices
                currentIndex: App.countryIndex
                enabled: App.selectionEnabled
                onChosen: (value) => App._setCountry(value)
                Layout.fillWidth: true
            }
            Dropdown {
                comboObjectName: "protocol"
                label: qsTr("Protocol")
                choices: App.protocolChoices
                currentIndex: App.protocolIndex
                enabled: App.selectionEnabled
                onChosen: (value) => App._setProtocol(value)
                Layout.fillWidth: true
            }
            InfoRow {
                valueObjectName: "pinned-server"
                title: qsTr("Pinned server")
                value: App.pinnedServerText
                Layout.fillWidth: true
            }
            TextButton {
                objectName: "settings-auto-select"
                visible: App.server !== ""
                text: qsTr("Use automatic selection")
                enabled: App.selectionEnabled
                onClicked: App._useAutomaticSelection()
            }
            SwitchRow {
                switchObjectName: "metered"
                title: qsTr("Metered network")
                subtitle: qsTr("Skip large throughput tests")
                checked: App.metered
                enabled: App.selectionEnabled
                onToggled: (on) => App._setMetered(on)
                Layout.fillWidth: true
            }
        }
    }

    Card {
        width: parent.width
        implicitHeight: facts.implicitHeight + 2 * Theme.padding

        ColumnLayout {
            id: facts
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: Theme.gap
            InfoRow {
                icon: "shield"
                title: qsTr("Kill switch & DNS protection")
                subtitle: qsTr("Required during a protected session")
                Layout.fillWidth: true
            }
            InfoRow {
                icon: "globe"
                title: qsTr("External IPv6 is blocked")
                subtitle: qsTr("During the VPN session")
                Layout.fillWidth: true
            }
            SwitchRow {
                switchObjectName: "local-network"
                title: qsTr("Local network")
                subtitle: App.localNetworkNote
                checked: App.localNetwork
                enabled: App.localNetworkEnabled
                onToggled: (on) => App._setLocalNetwork(on)
                Layout.fillWidth: true
            }
            SwitchRow {
                switchObjectName: "always-on"
                title: qsTr("Launch & connect at startup")
                subtitle: App.alwaysOnNote
                checked: App.alwaysOn
                enabled: App.alwaysOnEnabled
                onToggled: (on) => App._setAlwaysOn(on)
                Layout.fillWidth: true
            }
            InfoRow {
                title: qsTr("External telemetry")
                value: qsTr("Off")
                Layout.fillWidth: true
            }
        }
    }

    Rectangle {
        width: parent.width
        height: 1
        color: Theme.outline
    }
    Label {
        objectName: "version"
        width: parent.width
        text: qsTr("Version 0.1.8 · test build")
        color: Theme.muted
        font.pixelSize: Theme.smallSize
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }
}
