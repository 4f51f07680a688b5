// The disk page's 118 px donut: a blue ring for the free part, a red arc from 12 o'clock for
// the used part, the used share in the middle; grey with a dash while the usage is unknown.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    property real usedFraction: 0
    property bool usageKnown: false

    // The arc's sweep in degrees: never empty and never closed on itself.
    readonly property real arcDegrees: Math.max(Math.min(usedFraction, 0.9999), 0.005) * 360
    readonly property string percentText: !usageKnown ? "—"
        : (usedFraction > 0 && usedFraction < 0.01) ? "<1%"
        : (usedFraction < 0 ? -Math.round(-usedFraction * 100) : Math.round(usedFraction * 100)) + "%"

    width: 118
    height: 118
    implicitWidth: 118
    implicitHeight: 118

    Canvas {
        id: canvas
        anchors.fill: parent
        antialiasing: true
        onAvailableChanged: if (available) requestPaint()
        onPaint: {
            var ctx = getContext("2d")
            ctx.reset()
            // Path units map onto the 102 px square inside half the stroke.
            var scale = 102 / 118
            var r = 46 * scale
            var c = 8 + 59 * scale
            ctx.lineWidth = 16
            ctx.lineCap = "butt"
            ctx.strokeStyle = root.usageKnown ? Globals.Palette.gaugeUsed : Globals.Palette.track
            ctx.beginPath()
            ctx.arc(c, c, r, 0, 2 * Math.PI, false)
            ctx.stroke()
            if (root.usageKnown) {
                var start = -Math.PI / 2
                ctx.strokeStyle = Globals.Palette.gaugeFilled
                ctx.beginPath()
                ctx.arc(c, c, r, start, start + root.arcDegrees * Math.PI / 180, false)
                ctx.stroke()
            }
        }
    }
    // Drawn as soon as the canvas can draw, not only when the figures change.
    Component.onCompleted: canvas.requestPaint()
    onUsageKnownChanged: canvas.requestPaint()
    onArcDegreesChanged: canvas.requestPaint()

    Text {
        objectName: "percent"
        x: (118 - width) / 2
        y: (118 - height) / 2
        text: root.percentText
        textFormat: Text.PlainText
        color: Globals.Palette.text
        font.pixelSize: Globals.Sizes.fontFigure
        font.weight: 600
        Accessible.name: text
    }
}
