import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button that is only its label, in the seed colour.
Button {
    flat: true
    font.capitalization: Font.MixedCase
    Material.foreground: Theme.seed
}
