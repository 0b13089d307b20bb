import QtQuick
import QtQuick.Controls

// Page 1: the server catalog. Its list, search and favourites are still to be built; until then
// the page shows its title and the catalog refresh's state.
PageFrame {
    Label {
        text: qsTr("Verified servers")
        color: Theme.text
        font.pixelSize: Theme.titleSize
        font.weight: Font.Bold
    }
    Notice {
        visible: app.catalogError !== ""
        width: parent.width
        text: app.message(app.catalogError)
    }
    ProgressBar {
        visible: app.catalogLoading
        indeterminate: true
        width: parent.width
    }
}
