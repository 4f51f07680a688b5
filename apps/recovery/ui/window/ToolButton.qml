// One of the toolbar's six fixed buttons. Its width is its label's.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Ui

ToolTile {
    // The label's natural width plus its margins, so a short label never wraps; a short row
    // squeezes the button down to 56 and the label wraps in its two lines.
    readonly property real naturalWidth: Math.max(56, textWidth + 16)

    floorWidth: 56
    wantWidth: Math.max(naturalWidth, needWidth)

    Layout.fillWidth: true
    Layout.minimumWidth: 56
    Layout.preferredWidth: naturalWidth
    Layout.maximumWidth: naturalWidth
}
