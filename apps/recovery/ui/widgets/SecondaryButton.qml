// The pages' secondary push button: white, a hairline border and a shaded bottom edge, 32 px
// high. Its host places it; `minimumWidth` and `preferredWidth` are its width rule.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    property string text
    // Heard in place of the label where the label alone does not say what the button acts on.
    property string accessibleName: text

    // The label laid out on one line at its 14 px.
    readonly property real labelWidth: Math.ceil(metrics.advanceWidth)
    readonly property real minimumWidth: Math.min(labelWidth + 20, 68)
    readonly property real preferredWidth: Math.max(labelWidth + 32, 100)
    readonly property bool pressed: area.pressed && enabled
    readonly property bool hovered: area.containsMouse && enabled

    signal clicked()

    implicitWidth: preferredWidth
    implicitHeight: 32
    height: 32
    opacity: enabled ? 1.0 : 0.55
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    TextMetrics {
        id: metrics
        font: label.font
        text: root.text
    }
    Rectangle {
        objectName: "face"
        anchors.fill: parent
        radius: Globals.Sizes.radiusControl
        color: root.pressed ? Globals.Palette.buttonPressed : root.hovered ? Globals.Palette.buttonHover : Globals.Palette.white
        border.width: Globals.Sizes.hairline
        border.color: Globals.Palette.controlBorder
    }
    Rectangle {
        objectName: "bottomShade"
        x: 4
        y: 31
        width: Math.max(0, root.width - 8)
        height: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }
    Text {
        id: label
        objectName: "label"
        x: 10
        y: (32 - height) / 2
        width: Math.max(0, root.width - 20)
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontLarge
        font.weight: Font.Normal
        color: Globals.Palette.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        onClicked: root.clicked()
    }
    FocusMark {}
}
