// One pill of the category row: the name and the count; the chosen one is filled blue.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property string label
    property int count: 0
    property bool selected: false
    signal clicked()

    width: 12 + labelText.implicitWidth + 4 + countText.implicitWidth + 12
    height: 28
    implicitWidth: width
    implicitHeight: 28
    radius: 14
    border.width: Globals.Sizes.hairline
    color: selected ? Globals.Palette.accent : Globals.Palette.white
    border.color: selected ? Globals.Palette.accent : Globals.Palette.divider
    Accessible.role: Accessible.PageTab
    Accessible.name: label
    Accessible.selected: selected
    Accessible.onPressAction: if (root.enabled && root.visible) root.clicked()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.clicked())

    Text {
        id: labelText
        objectName: "label"
        x: 12
        height: 28
        text: root.label
        textFormat: Text.PlainText
        color: root.selected ? Globals.Palette.textOnAccent : Globals.Palette.text
        font.pixelSize: Globals.Sizes.fontBody
        verticalAlignment: Text.AlignVCenter

        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: countText
        objectName: "count"
        x: 12 + labelText.implicitWidth + 4
        height: 28
        text: String(root.count)
        textFormat: Text.PlainText
        color: root.selected ? Globals.Palette.textOnAccentSecondary : Globals.Palette.textSecondary
        font.pixelSize: Globals.Sizes.fontCaption
        verticalAlignment: Text.AlignVCenter

        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
    FocusMark {}
}
