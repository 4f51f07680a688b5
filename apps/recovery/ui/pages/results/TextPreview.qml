// The beginning of a text file, as it is: monospaced on a light panel; what does not fit is
// cut, nothing scrolls.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    color: Globals.Palette.buttonHover
    border.width: Globals.Sizes.hairline
    border.color: Globals.Palette.divider
    radius: Globals.Sizes.radiusPanel

    Text {
        objectName: "previewText"
        x: 12
        y: 10
        width: Math.max(0, parent.width - 24)
        height: Math.max(0, parent.height - 20)
        text: Globals.MainWindow.previewText
        // File content is shown literally, never as markup.
        textFormat: Text.PlainText
        // Consolas where the machine has it, else the system's fixed-width family.
        readonly property var families: Qt.fontFamilies()
        font.family: families.indexOf("Consolas") >= 0 ? "Consolas" : "monospace"
        font.pixelSize: Globals.Sizes.fontSmall
        color: Globals.Palette.previewText
        // A line with no break point is broken anywhere rather than run past the panel.
        wrapMode: Text.Wrap
        elide: Text.ElideRight
        clip: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
