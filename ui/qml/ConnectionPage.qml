import QtQuick
import Orvane.Ui
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Page 0: connect and disconnect, what the daemon reports, and the two repair actions.
PageFrame {
    id: page

    // First-run notice.
    Card {
        objectName: "first-run-notice"
        visible: !App.onboarded
        width: parent.width
        implicitHeight: noticeColumn.implicitHeight + 2 * Theme.padding

        ColumnLayout {
            id: noticeColumn
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: 10
            Label {
                text: qsTr("Before you connect")
                color: Theme.text
                font.pixelSize: Theme.headingSize
                font.weight: Font.Bold
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                text: qsTr("A system service protects all traffic. Servers may belong to third-party operators. A VPN does not guarantee anonymity. Disconnect restores normal internet access.")
                color: Theme.muted
                font.pixelSize: Theme.bodySize
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            FilledButton {
                objectName: "continue"
                text: qsTr("Continue")
                Layout.alignment: Qt.AlignRight
                onClicked: App._acknowledgeNotice()
            }
        }
    }

    // Status panel.
    Card {
        width: parent.width
        implicitHeight: statusRow.implicitHeight + 2 * Theme.padding

        RowLayout {
            id: statusRow
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: Theme.compact ? 14 : 22

            MainButton {
                objectName: "connection-action"
                side: Theme.compact ? 76 : 104
                verified: App.verified
                text: App.mainButtonLabel
                enabled: App.mainButtonEnabled
                onClicked: App._toggle()
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Label {
                    visible: !Theme.compact
                    text: qsTr("YOUR CONNECTION")
                    color: Theme.muted
                    font.pixelSize: Theme.smallSize
                    font.letterSpacing: 1.6
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "status"
                    text: App.status
                    color: Theme.text
                    font.pixelSize: Theme.titleSize
                    font.weight: Font.Bold
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "protection"
                    text: App.protectionText
                    color: App.protectionActive ? Theme.seed : Theme.muted
                    font.pixelSize: Theme.bodySize
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                // How long the connection has been up.
                Label {
                    objectName: "timer"
                    visible: App.timerText !== ""
                    text: qsTr("Connected for %1").arg(App.timerText)
                    color: Theme.muted
                    font.pixelSize: Theme.bodySize
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }
        }
    }

    // At most one notice of each kind, the newest: what went wrong, and what happened.
    Notice {
        objectName: "error-notice"
        visible: App.errorNotice !== ""
        width: parent.width
        error: true
        text: App.errorNotice
        command: App.errorNoticeCommand
        dismissible: App.errorNoticeDismissible
        onDismissed: App._dismissNotice("error")
    }
    Notice {
        objectName: "info-notice"
        visible: App.infoNotice !== ""
        width: parent.width
        text: App.infoNotice
        dismissible: App.infoNoticeDismissible
        onDismissed: App._dismissNotice("info")
    }

    OutlinedButton {
        objectName: "auto-select"
        visible: App.showAutoSelect
        text: App.autoSelectLabel
        icon.source: "image://icons/shuffle"
        enabled: !App.busy
        onClicked: App._clearPinnedServer()
    }

    Flow {
        width: parent.width
        spacing: 10
        visible: App.showSetup || App.showRestore

        FilledButton {
            objectName: "finish-installation"
            visible: App.showSetup
            text: qsTr("Finish installation")
            icon.source: "image://icons/install"
            enabled: !App.busy
            onClicked: App._setup()
        }
        OutlinedButton {
            objectName: "restore-internet"
            visible: App.showRestore
            text: qsTr("Restore internet access")
            icon.source: "image://icons/restore"
            enabled: !App.busy
            onClicked: App._recover()
        }
    }

    // Details.
    Card {
        width: parent.width
        implicitHeight: grid.implicitHeight + 2 * Theme.padding

        GridLayout {
            id: grid
            anchors.fill: parent
            anchors.margins: Theme.padding
            // As many columns (up to three) as let the widest cell fit whole.
            readonly property real widest: {
                let most = 0
                for (let i = 0; i < cells.count; ++i) {
                    const cell = cells.itemAt(i) as DetailCell
                    if (cell) most = Math.max(most, cell.naturalWidth)
                }
                return most
            }
            columns: Math.max(1, Math.min(3, Math.floor((width + columnSpacing) / (widest + columnSpacing))))
            rowSpacing: Theme.gap
            columnSpacing: Theme.gap

            Repeater {
                id: cells
                model: App.details
                DetailCell {
                    required property var modelData
                    label: modelData.label
                    value: modelData.value
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                }
            }
        }
    }

    // Traffic: side by side, or stacked where they would not fit.
    GridLayout {
        width: parent.width
        id: traffic
        columns: page.width < 560 ? 1 : page.width < 1000 ? 2 : 3
        rowSpacing: Theme.gap
        columnSpacing: Theme.gap
        Metric {
            objectName: "downloaded"
            label: qsTr("Downloaded")
            value: App.downloadedText
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
        Metric {
            objectName: "uploaded"
            label: qsTr("Uploaded")
            value: App.uploadedText
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
        Metric {
            objectName: "current-rate"
            label: qsTr("Current rate")
            value: App.rateText
            Layout.columnSpan: traffic.columns === 2 ? 2 : 1
            Layout.fillWidth: true
            Layout.preferredWidth: 1
        }
    }
}
