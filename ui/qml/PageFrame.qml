import QtQuick
import QtQuick.Controls

// A scrollable page body: its content column is centred and at most 760 wide.
Flickable {
    id: frame
    objectName: "page"
    default property alias content: column.data
    contentWidth: width
    contentHeight: column.implicitHeight + 2 * Theme.padding
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    Column {
        id: column
        x: Math.max(Theme.padding, (frame.width - width) / 2)
        y: Theme.padding
        width: Math.min(frame.width - 2 * Theme.padding, 760)
        spacing: Theme.gap
    }
}
