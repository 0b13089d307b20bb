import QtQuick
import QtQuick.Controls

// Page 2: language and the user's selection. Its controls are still to be built; until then the
// page shows its title.
PageFrame {
    Label {
        text: qsTr("Settings")
        color: Theme.text
        font.pixelSize: Theme.titleSize
        font.weight: Font.Bold
    }
}
