// The tooltip of a TooltipArea: at most 460 wide, the text wrapping at 444.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    property string tooltip

    TextMetrics {
        id: natural
        font: label.font
        text: root.tooltip
    }
    readonly property real bubbleWidth: Math.min(Math.ceil(natural.advanceWidth) + 18, 460)
    implicitWidth: bubbleWidth
    implicitHeight: label.implicitHeight + 11
    width: bubbleWidth
    height: implicitHeight

    Rectangle {
        // The shadow: offset 2 below, a soft dark edge.
        y: 2
        width: root.width
        height: root.height
        radius: Globals.Sizes.radiusSmall
        color: Globals.Palette.tooltipShadow
    }
    Rectangle {
        anchors.fill: parent
        radius: Globals.Sizes.radiusSmall
        color: Globals.Palette.white
        border.width: Globals.Sizes.hairline
        border.color: Globals.Palette.tooltipBorder
    }
    Text {
        id: label
        objectName: "tooltipText"
        x: 8
        y: 5
        width: root.bubbleWidth - 16
        text: root.tooltip
        textFormat: Text.PlainText
        color: Globals.Palette.text
        font.pixelSize: Globals.Sizes.fontSmall
        wrapMode: Text.WordWrap
        Accessible.name: root.tooltip
    }
}
