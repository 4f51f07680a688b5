// A 4 px progress track: a determinate fill or a bar sweeping every 1600 ms.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property real progress: 0
    property bool indeterminate: false
    // What the bar measures, for a screen reader.
    property string label
    // The animation clock while sweeping, in ms.
    property real clock
    // What a screen reader reads: the percentage done (none while sweeping), of 0 to 100. A
    // long pass sets `pace` (ms): its value then moves at most once in that time, its ends at once,
    // so a reader is not kept talking.
    property int pace: 0
    readonly property real percent: indeterminate ? 0 : Math.round(100 * Math.min(Math.max(progress, 0), 1))
    readonly property real value: pace > 0 ? pacedValue : percent
    property real pacedValue: percent
    onPercentChanged: {
        if (pace <= 0) return
        // The end is told at once.
        if (percent === 100) {
            pacedValue = percent
            return
        }
        if (pacing.running) return
        pacedValue = percent
        pacing.restart()
    }
    Timer {
        id: pacing
        interval: Math.max(1, root.pace)
        onTriggered: {
            if (root.pacedValue === root.percent) return
            root.pacedValue = root.percent
            restart()
        }
    }
    readonly property real minimumValue: 0
    readonly property real maximumValue: indeterminate ? 0 : 100
    Accessible.role: Accessible.ProgressBar
    Accessible.name: label

    height: 4
    implicitHeight: 4
    radius: Globals.Sizes.radiusTiny
    color: Globals.Palette.track
    clip: true

    NumberAnimation on clock {
        running: root.indeterminate && root.visible
        from: 0
        to: 1600
        duration: 1600
        loops: Animation.Infinite
    }

    Rectangle {
        objectName: "bar"
        x: root.indeterminate ? root.width * (-0.3 + 1.3 * (root.clock % 1600) / 1600) : 0
        width: root.indeterminate ? 0.3 * root.width : root.width * Math.min(Math.max(root.progress, 0), 1)
        height: 4
        radius: Globals.Sizes.radiusTiny
        color: Globals.Palette.accent
        visible: root.width > 0
    }
}
