// One of the toolbar's six fixed buttons. Its width is its label's.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Ui

ToolTile {
    // The label's natural width plus its margins, so a short label never wraps.
    readonly property real naturalWidth: Math.max(56, textWidth + 16)

    Layout.minimumWidth: naturalWidth
    Layout.preferredWidth: naturalWidth
}
