// One tile of the toolbar: a line icon in `tint` over a wrapped label, with the hover and press
// looks every tile shares; greyed while disabled. The row gives it its width; the size rule
// follows the label; a label cut short shows whole in a tooltip.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

Rectangle {
    id: root
    property string text
    property string icon
    property color tint: Globals.Palette.text
    signal clicked()

    readonly property bool hovered: press.containsMouse && enabled
    // The label laid out on one line.
    readonly property real textWidth: Math.ceil(measure.implicitWidth)
    // Font metrics measure the label's font a little apart from the laid-out label; their
    // measures of its words are scaled to the label's own.
    // (Each measure reads the metrics' font, so it is made again when that font is set: the
    // measuring calls alone are no binding.)
    readonly property real metricScale: {
        if (lineMetrics.font.pixelSize <= 0) return 1
        let measured = lineMetrics.advanceWidth(root.text)
        return measured > 0 ? measure.implicitWidth / measured : 1
    }
    // The narrowest the label can be set on its two lines without cutting a word.
    readonly property real twoLineWidth: {
        if (lineMetrics.font.pixelSize <= 0) return textWidth
        let words = root.text.split(" ")
        let best = textWidth
        for (let i = 1; i < words.length; ++i) {
            best = Math.min(best, Math.ceil(metricScale * Math.max(
                                                lineMetrics.advanceWidth(words.slice(0, i).join(" ")),
                                                lineMetrics.advanceWidth(words.slice(i).join(" ")))) + 1)
        }
        return best
    }
    readonly property real longestWord: lineMetrics.font.pixelSize <= 0 ? 0 : Math.ceil(
        metricScale * Math.max(...root.text.split(" ").map(word => lineMetrics.advanceWidth(word))))
    // What a row that shares its width by need reads: the narrowest the tile may be, the width
    // that holds its label whole on two lines, and the width it takes with room to spare.
    property real floorWidth: 52
    readonly property real needWidth: Math.max(floorWidth, twoLineWidth + 8)
    property real wantWidth: Math.max(62, Math.min(textWidth + 14, 118), needWidth)

    Layout.minimumWidth: Math.max(52, Math.min(textWidth + 10, 78))
    Layout.preferredWidth: Math.max(62, Math.min(textWidth + 14, 118))
    Layout.preferredHeight: 68
    Layout.alignment: Qt.AlignTop
    Layout.topMargin: 5
    implicitHeight: 68
    radius: Globals.Sizes.radiusPanel
    color: press.pressed && enabled ? Globals.Palette.pressShade : hovered ? Globals.Palette.hoverShade : "transparent"
    Behavior on color {
        ColorAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    FontMetrics {
        id: lineMetrics
        font: label.font
    }
    Text {
        id: measure
        visible: false
        text: root.text
        font: label.font
    }
    Item {
        y: 2
        width: root.width
        height: 29
        opacity: root.enabled ? 1.0 : 0.38
        Icon {
            objectName: "tileIcon"
            property real s: root.hovered ? 29 : 25
            size: s
            x: (root.width - s) / 2
            y: 29 - s
            source: root.icon
            color: root.enabled ? root.tint : Globals.Palette.textDisabled
            Accessible.role: Accessible.Graphic
            Accessible.name: root.text
            Behavior on s {
                NumberAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
            }
        }
    }
    Text {
        id: label
        objectName: "tileLabel"
        x: 4
        y: 33
        width: Math.max(0, root.width - 8)
        height: 34
        text: root.text
        textFormat: Text.PlainText
        // Pixel sizes are whole numbers; 11.5 px is given in points at 96 dpi.
        font.pointSize: 11.5 * 72 / 96
        color: root.enabled ? Globals.Palette.text : Globals.Palette.textDisabled
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignTop
        // A word wider than the tile would run past it: then one line, cut with an ellipsis.
        wrapMode: root.longestWord <= width ? Text.WordWrap : Text.NoWrap
        maximumLineCount: 2
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // A label cut short shows whole in a tooltip when the pointer rests on the tile.
    TooltipArea {
        id: press
        anchors.fill: parent
        enabled: root.enabled
        tooltip: root.text
        tooltipEnabled: label.truncated
        onClicked: root.clicked()
    }
    FocusMark {}
}
