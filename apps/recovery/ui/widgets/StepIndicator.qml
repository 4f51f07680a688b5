// The header's step strip: a marker (check when done, else the number) and a name per step,
// with a connector before every step but the first.
// The delegates are bound to this file: they use its ids, checked at build time.
pragma ComponentBehavior: Bound
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

Item {
    id: root
    property var steps: []
    property int currentStep: 0

    readonly property int count: steps ? steps.length : 0
    readonly property bool compact: count >= 4
    readonly property real gap: compact ? 6 : 12
    readonly property real diameter: compact ? 20 : 22
    readonly property real markerGap: compact ? 6 : 8
    readonly property real labelMaximum: compact ? 155 : 260
    readonly property real labelSize: compact ? 12 : 13
    readonly property real connectorWidth: compact ? 12 : 30
    readonly property real connectorGap: compact ? 6 : 12

    // Label widths at their caps, measured by each step on a laid-out copy of its label (font
    // metrics alone miss the fallback font that draws the CJK glyphs).
    readonly property real labelsTotal: {
        let total = 0
        let steps = strip.children
        for (let i = 0; i < steps.length; ++i) total += steps[i].naturalLabel ?? 0
        return total
    }
    readonly property real preferredWidth: labelsTotal + count * (diameter + markerGap)
                                           + Math.max(0, count - 1) * (connectorWidth + connectorGap + gap)
    // Each label's width when the strip is short: the other steps' names give way first, the
    // widest down to the next, none under 24 px; the current one's last.
    readonly property var labelWidths: {
        let items = []
        let children = strip.children
        for (let i = 0; i < children.length; ++i)
            if (children[i].naturalLabel !== undefined) items[children[i].index] = children[i]
        // While the steps are being made, each label keeps its natural width.
        for (let i = 0; i < count; ++i)
            if (!items[i]) return []
        let widths = items.map(step => step.naturalLabel)
        let room = width - (preferredWidth - labelsTotal)
        if (labelsTotal <= room) return widths
        let others = items.filter(step => step.index !== currentStep)
        let current = items.find(step => step.index === currentStep)
        let kept = current ? current.naturalLabel : 0
        let shares = RowShares.levelled(room - kept, others.map(step => ({
            floor: Math.min(step.naturalLabel, 24), need: step.naturalLabel })))
        others.forEach((step, i) => widths[step.index] = shares[i])
        if (current)
            widths[current.index] = Math.max(0, Math.min(kept, room - shares.reduce((sum, w) => sum + w, 0)))
        return widths
    }

    implicitWidth: preferredWidth
    implicitHeight: 44

    Row {
        id: strip
        height: root.height
        spacing: root.gap
        Repeater {
            model: root.steps
            Item {
                id: step
                objectName: "step" + index
                required property int index
                required property string modelData
                readonly property int state: index < root.currentStep ? 0 : index === root.currentStep ? 1 : 2
                readonly property real connectorSpace: index > 0 ? root.connectorWidth + root.connectorGap : 0
                readonly property real naturalLabel: Math.min(Math.ceil(measure.implicitWidth), root.labelMaximum)
                height: root.height
                // A step done is checked, the current one selected.
                Accessible.role: Accessible.ListItem
                Accessible.name: step.modelData
                Accessible.checkable: true
                Accessible.checked: step.state === 0
                Accessible.selected: step.state === 1
                width: connectorSpace + root.diameter + root.markerGap + label.width

                Text {
                    id: measure
                    visible: false
                    text: step.modelData
                    font: label.font
                }
                Rectangle {
                    objectName: "connector"
                    visible: step.index > 0
                    y: (step.height - 2) / 2
                    width: root.connectorWidth
                    height: 2
                    color: step.index <= root.currentStep ? Globals.Palette.success : Globals.Palette.stepLine
                }
                Rectangle {
                    objectName: "marker"
                    x: step.connectorSpace
                    y: (step.height - root.diameter) / 2
                    width: root.diameter
                    height: root.diameter
                    radius: root.diameter / 2
                    color: [Globals.Palette.success, Globals.Palette.accent, Globals.Palette.neutralSoft][step.state]
                    Icon {
                        objectName: "check"
                        visible: step.state === 0
                        x: (root.diameter - 11) / 2
                        y: x
                        size: 11
                        color: Globals.Palette.textOnAccent
                        source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M5 12l4 4 10-10" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>'
                    }
                    Text {
                        objectName: "number"
                        visible: step.state !== 0
                        x: (root.diameter - width) / 2
                        y: (root.diameter - height) / 2
                        text: String(step.index + 1)
                        textFormat: Text.PlainText
                        color: step.state === 1 ? Globals.Palette.textOnAccent : Globals.Palette.textSecondary
                        font.pixelSize: Globals.Sizes.fontSmall
                        font.weight: 600
                    }
                }
                Text {
                    id: label
                    objectName: "label"
                    x: step.connectorSpace + root.diameter + root.markerGap
                    width: root.labelWidths[step.index] ?? step.naturalLabel
                    height: step.height
                    text: step.modelData
                    textFormat: Text.PlainText
                    color: step.state === 1 ? Globals.Palette.text : Globals.Palette.textSecondary
                    font.pixelSize: root.labelSize
                    font.weight: step.state === 1 ? 600 : 400
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
                // A name cut short shows whole when the pointer rests on it.
                TooltipArea {
                    objectName: "stepTooltip"
                    x: label.x
                    width: label.width
                    height: step.height
                    tooltip: step.modelData
                    tooltipEnabled: label.truncated
                }
            }
        }
    }
}
