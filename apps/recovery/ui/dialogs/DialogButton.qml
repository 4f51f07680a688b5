// The footer button of every dialog, in one of three looks. An inactive button keeps its cell,
// is drawn at 55 % opacity in its normal colours and takes no input.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property string text
    // "primary", "secondary" or "danger"
    property string look: "secondary"
    // The footer cell's limits, from the label's natural width.
    readonly property real cellMinimum: Math.min(label.implicitWidth + 20, 68)
    readonly property real cellPreferred: Math.max(label.implicitWidth + 32, 100)
    readonly property bool cellFixed: false
    readonly property bool pressed: press.pressed
    readonly property bool hovered: press.containsMouse

    signal clicked()

    height: 32
    radius: Globals.Sizes.radiusControl
    color: {
        if (root.look === "primary")
            return press.pressed ? Globals.Palette.accentPressed : press.containsMouse ? Globals.Palette.accentHover : Globals.Palette.accent
        if (root.look === "danger") return press.pressed ? Globals.Palette.dangerPressed : Globals.Palette.danger
        return press.pressed ? Globals.Palette.buttonPressed : press.containsMouse ? Globals.Palette.buttonHover : Globals.Palette.white
    }
    border.width: root.look === "secondary" ? 1 : 0
    border.color: Globals.Palette.controlBorder
    opacity: root.enabled ? 1.0 : 0.55
    Accessible.role: Accessible.Button
    Accessible.name: root.text
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    Text {
        id: label
        objectName: "label"
        x: 10
        y: (32 - height) / 2
        width: root.width - 20
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontLarge
        font.weight: root.look === "secondary" ? 400 : 600
        color: root.look === "secondary" ? Globals.Palette.text : Globals.Palette.textOnAccent
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
    Rectangle {
        objectName: "edgeLine"
        visible: root.look === "secondary"
        x: 4
        y: 31
        width: root.width - 8
        height: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }
    MouseArea {
        id: press
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.clicked()
    }
    FocusMark {}
}
