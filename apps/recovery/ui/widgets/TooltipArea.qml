// A pointer area that shows the full text under itself after the pointer rested 600 ms on it;
// only leaving the area closes the tooltip.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Ui

MouseArea {
    id: root
    property string tooltip
    property bool tooltipEnabled: false
    property bool tooltipOpen: false
    readonly property alias popup: popup

    hoverEnabled: true

    Timer {
        id: timer
        interval: 600
        running: root.containsMouse && root.tooltipEnabled && root.tooltip !== "" && !root.tooltipOpen
        onTriggered: {
            root.tooltipOpen = true
            popup.close()
            popup.open()
        }
    }
    onContainsMouseChanged: {
        if (!containsMouse && tooltipOpen) {
            tooltipOpen = false
            popup.close()
        }
    }

    Popup {
        id: popup
        objectName: "tooltipPopup"
        x: Math.min(root.width - bubble.bubbleWidth, 0)
        y: root.height + 6
        padding: 0
        background: null
        closePolicy: Popup.NoAutoClose
        // Made at once, not on the first showing, so the popup can be placed by its width.
        // qmllint disable deferred-property-id
        contentItem: TooltipBubble { id: bubble; tooltip: root.tooltip }
        // qmllint enable deferred-property-id
    }
}
