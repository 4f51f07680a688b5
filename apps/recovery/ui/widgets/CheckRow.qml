// The program's own check box: a 16 px box and a wrapping label; a click anywhere flips it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    property bool checked: false
    property string text
    signal toggled()

    function toggle() {
        checked = !checked
        toggled()
    }

    implicitWidth: 22 + label.implicitWidth
    implicitHeight: Math.max(16, label.implicitHeight)
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checked: checked
    Accessible.onPressAction: if (root.enabled && root.visible) root.toggle()
    Accessible.onToggleAction: if (root.enabled && root.visible) root.toggle()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.toggle())

    Rectangle {
        objectName: "box"
        y: (root.height - 16) / 2
        width: 16
        height: 16
        radius: Globals.Sizes.radiusSmall
        color: root.checked ? Globals.Palette.accent : Globals.Palette.white
        border.width: root.checked ? 0 : 1
        border.color: Globals.Palette.checkBorder
        Loader {
            active: root.checked
            x: 3
            y: 3
            sourceComponent: Icon {
                objectName: "tick"
                size: 10
                color: Globals.Palette.textOnAccent
                source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M5 12l4 4 10-10" fill="none" stroke="#fff" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/></svg>'
            }
        }
    }
    Text {
        id: label
        objectName: "label"
        x: 22
        width: Math.max(0, root.width - 22)
        height: root.height
        text: root.text
        textFormat: Text.PlainText
        color: Globals.Palette.text
        font.pixelSize: Globals.Sizes.fontBody
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.toggle()
    }
    // Round the whole control, off the box and the label it would otherwise cover.
    FocusMark { outset: 4 }
}
