// One caption button of the title bar: a 10 px line glyph on a hover and press fill.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property string kind: "close"
    property string label
    signal clicked()

    readonly property bool isClose: kind !== "min" && kind !== "max" && kind !== "restore"
    readonly property string glyph: kind === "min" ? "M 0 5.5 L 10 5.5"
        : kind === "max" ? "M 0.5 0.5 L 9.5 0.5 L 9.5 9.5 L 0.5 9.5 Z"
        : kind === "restore" ? "M 0.5 2.5 L 7.5 2.5 L 7.5 9.5 L 0.5 9.5 Z M 2.5 2.5 L 2.5 0.5 L 9.5 0.5 L 9.5 7.5 L 7.5 7.5"
        : "M 0.5 0.5 L 9.5 9.5 M 9.5 0.5 L 0.5 9.5"

    implicitWidth: 46
    implicitHeight: 32
    color: press.pressed ? (isClose ? Globals.Palette.closePressed : Globals.Palette.titleButtonPressed)
         : press.containsMouse ? (isClose ? Globals.Palette.danger : Globals.Palette.titleButtonHover)
         : "transparent"
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    Icon {
        x: 18
        y: (root.height - 10) / 2
        size: 10
        color: root.isClose && press.containsMouse ? Globals.Palette.textOnAccent : Globals.Palette.text
        source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" fill="none" stroke="#000" stroke-width="1"><path d="'
                + root.glyph + '"/></svg>'
    }
    MouseArea {
        id: press
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
    FocusMark {}
}
