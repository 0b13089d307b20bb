import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A labelled dropdown over a list of {value, label} choices. What it shows always follows
// `currentIndex` from the state, whichever side changed last; the user's choice goes out through
// `chosen`. Flat like the cards: outlined, without shadows.
ColumnLayout {
    id: dropdown
    property string label
    property var choices: []
    property int currentIndex: -1
    property alias comboObjectName: combo.objectName
    signal chosen(string value)
    spacing: 4

    // A ComboBox resets its index when its model is replaced, and moves it on the user's choice
    // before the state has answered; both are put right here.
    function follow() {
        if (combo.currentIndex !== dropdown.currentIndex)
            combo.currentIndex = dropdown.currentIndex
    }
    onCurrentIndexChanged: follow()

    Label {
        text: dropdown.label
        color: Theme.muted
        font.pixelSize: Theme.smallSize
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
    ComboBox {
        id: combo
        model: dropdown.choices
        textRole: "label"
        valueRole: "value"
        enabled: dropdown.enabled
        hoverEnabled: true
        font.pixelSize: Theme.bodySize + 1
        onActivated: (index) => dropdown.chosen(valueAt(index))
        // Choices come from the service's catalog: shown as text, never as markup.
        delegate: MenuItem {
            id: choice
            required property var modelData
            required property int index
            width: ListView.view ? ListView.view.width : implicitWidth
            text: modelData.label
            // The popup's list follows the highlighted choice.
            highlighted: ListView.isCurrentItem
            hoverEnabled: true
            contentItem: Label {
                text: choice.text
                textFormat: Text.PlainText
                font: choice.font
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
            }
        }
        onCurrentIndexChanged: Qt.callLater(dropdown.follow) // qmllint disable
        Component.onCompleted: dropdown.follow()
        Layout.fillWidth: true

        background: Rectangle {
            implicitWidth: 120
            implicitHeight: 44
            radius: 12
            color: combo.hovered && combo.enabled ? Qt.rgba(0.5, 0.5, 0.5, 0.08) : "transparent"
            border.width: 1
            border.color: !combo.enabled ? Qt.darker(Theme.outline, Theme.dark ? 1.4 : 1.1)
                                         : combo.activeFocus || combo.popup.visible ? Theme.seed : Theme.outline
        }
        popup.background: Rectangle {
            radius: 12
            color: Theme.card
            border.width: 1
            border.color: Theme.outline
        }
    }
}
