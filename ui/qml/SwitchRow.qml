import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import QtQuick.Layouts

// A title, an optional second line, and a switch at the right.
RowLayout {
    id: row
    property string title
    property string subtitle
    property bool checked
    property alias switchObjectName: toggle.objectName
    signal toggled(bool checked)
    spacing: 12

    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Label {
            text: row.title
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: Theme.bodySize + 1
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: row.subtitle !== ""
            text: row.subtitle
            textFormat: Text.PlainText
            color: Theme.muted
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Switch {
        id: toggle
        checked: row.checked
        enabled: row.enabled
        // The switch shows the row's value: a change the app does not make (or not yet) shows as
        // such instead of leaving the switch where the click put it.
        onToggled: {
            row.toggled(checked);
            checked = Qt.binding(() => row.checked);
        }
        // The standard handle, flat: its shadow layer would hide it where effects cannot render.
        indicator: SwitchIndicator {
            x: toggle.leftPadding + (toggle.availableWidth - width) / 2
            y: toggle.topPadding + (toggle.availableHeight - height) / 2
            control: toggle
            Material.elevation: 0
        }
    }
}
