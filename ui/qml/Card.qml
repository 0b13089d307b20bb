import QtQuick

// A flat card: rounded corners, no shadow.
Rectangle {
    radius: Theme.cardRadius
    color: Theme.card
    Behavior on color { ColorAnimation { duration: Theme.themeAnimation } }
}
