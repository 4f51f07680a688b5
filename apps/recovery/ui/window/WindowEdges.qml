// The resize handles along the borderless window's edges; gone while the window is maximised.
// Each raises `beginResize` with the edge's hit-test code.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property var edges: [
        { code: 12, x: 6, y: 0, w: width - 12, h: 3, shape: Qt.SizeVerCursor },
        { code: 15, x: 6, y: height - 6, w: width - 12, h: 6, shape: Qt.SizeVerCursor },
        { code: 10, x: 0, y: 6, w: 6, h: height - 12, shape: Qt.SizeHorCursor },
        { code: 11, x: width - 6, y: 6, w: 6, h: height - 12, shape: Qt.SizeHorCursor },
        { code: 13, x: 0, y: 0, w: 6, h: 6, shape: Qt.SizeFDiagCursor },
        { code: 14, x: width - 6, y: 0, w: 6, h: 6, shape: Qt.SizeBDiagCursor },
        { code: 16, x: 0, y: height - 6, w: 6, h: 6, shape: Qt.SizeBDiagCursor },
        { code: 17, x: width - 6, y: height - 6, w: 6, h: 6, shape: Qt.SizeFDiagCursor }
    ]

    visible: !contract.maximized

    Repeater {
        model: root.contract.maximized ? [] : root.edges
        MouseArea {
            required property var modelData
            x: modelData.x
            y: modelData.y
            width: Math.max(0, modelData.w)
            height: Math.max(0, modelData.h)
            cursorShape: modelData.shape
            // Any button on an edge starts the resize.
            acceptedButtons: Qt.AllButtons
            onPressed: Globals.MainWindow.beginResize(modelData.code)
        }
    }
}
