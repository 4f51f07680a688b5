// The push button of the settings, feedback and welcome windows: filled blue when primary, else
// light with a darker bottom edge. Disabled, it is drawn at 55 % opacity and takes no input.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property string text
    // What the button acts on, for a screen reader, where its words alone do not say.
    property string description
    property bool primary: false
    // The width a layout may give it, from the label's natural width.
    readonly property real labelWidth: label.implicitWidth
    readonly property real cellMinimum: Math.min(label.implicitWidth + 20, 68)
    readonly property real cellPreferred: Math.max(label.implicitWidth + 32, 100)
    readonly property bool cellFixed: false

    signal clicked()

    implicitWidth: cellPreferred
    height: 32
    implicitHeight: 32
    radius: Globals.Sizes.radiusControl
    color: root.primary ? (press.pressed ? Globals.Palette.accentPressed : press.containsMouse ? Globals.Palette.accentHover : Globals.Palette.accent)
                        : (press.pressed ? Globals.Palette.buttonPressed : press.containsMouse ? Globals.Palette.buttonHover : Globals.Palette.white)
    border.width: root.primary ? 0 : 1
    border.color: Globals.Palette.controlBorder
    opacity: root.enabled ? 1.0 : 0.55
    Accessible.role: Accessible.Button
    Accessible.name: root.text
    Accessible.description: root.description
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    Rectangle {
        objectName: "edgeLine"
        visible: !root.primary
        x: 4
        y: 31
        width: root.width - 8
        height: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }
    Text {
        id: label
        objectName: "label"
        x: 10
        y: (32 - height) / 2
        width: root.width - 20
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontLarge
        font.weight: root.primary ? 600 : 400
        color: root.primary ? Globals.Palette.textOnAccent : Globals.Palette.text
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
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
