// One row of the results file table: icon and name, size and modified time; reports presses
// and double clicks and never changes the selection itself. To a screen reader the row is its
// three cells in its table; the name's cell says file or folder and takes the row's action.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Globals
import "FileColumns.js" as FileColumns
import Kestrelvane.Ui

Item {
    id: root
    property int index: 0
    property string name
    property string sizeText
    property string modifiedText
    property string kind
    // The entry's type in words ("文件夹", "文本文档"…).
    property string typeText
    property bool isFolder: false
    property bool selected: false
    // The row the keys of its list act on, while the list holds them.
    property bool current: false
    // The table's column geometry; computed here when the row stands alone.
    property var columns: FileColumns.layout(width)
    signal clickRow(int index, bool control, bool shift)
    signal openRow(int index)

    height: 31
    implicitHeight: 31

    function cell(column) { return [nameCell, sizeCell, modifiedCell][column] ?? null }

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        color: root.selected ? Globals.Palette.accentSoft : pointer.containsMouse ? Globals.Palette.rowHover : "transparent"
    }
    // Made with the row and only shown: selecting all rows in view makes no items.
    Rectangle {
        objectName: "selectionBar"
        visible: root.selected
        width: 3
        height: 31
        color: Globals.Palette.accent
    }
    EntryPointerArea {
        id: pointer
        objectName: "pointer"
        anchors.fill: parent
        onPressedWith: (control, shift) => root.clickRow(root.index, control, shift)
        onOpened: root.openRow(root.index)
    }
    Item {
        id: nameCell
        objectName: "nameCell"
        readonly property int cellRow: root.index
        readonly property int cellColumn: 0
        readonly property bool selected: root.selected
        // The keys stand on the row: a screen reader hears this cell take them.
        readonly property bool current: root.current
        x: root.columns[0].x
        width: root.columns[0].width
        height: 31
        clip: true
        Accessible.role: Accessible.Cell
        Accessible.name: Translator.translateArgs("{0}，{1}", root.name,
                                                  root.isFolder ? root.typeText : Translator.translateText("文件", Translator.revision),
                                                  Translator.revision)
        Accessible.selectable: true
        Accessible.selected: root.selected
        Accessible.onPressAction: {
            if (!root.enabled || !root.visible) return
            if (root.isFolder) root.openRow(root.index)
            else root.clickRow(root.index, false, false)
        }
        FileTypeIcon {
            y: 6.5
            width: 18
            height: 18
            kind: root.kind
            fileName: root.name
            typeText: root.typeText
        }
        Text {
            objectName: "name"
            x: 28
            width: Math.max(0, parent.width - 28)
            height: 31
            text: root.name
            textFormat: Text.PlainText
            color: Globals.Palette.text
            font.pixelSize: Globals.Sizes.fontBody
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Accessible.name: text
        }
    }
    Text {
        id: sizeCell
        objectName: "size"
        readonly property int cellRow: root.index
        readonly property int cellColumn: 1
        readonly property bool selected: root.selected
        x: root.columns[1].x
        width: root.columns[1].width
        height: 31
        text: root.sizeText
        textFormat: Text.PlainText
        color: Globals.Palette.textSecondary
        font.pixelSize: Globals.Sizes.fontBody
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.Cell
        Accessible.name: text
        Accessible.selectable: true
        Accessible.selected: root.selected
    }
    Text {
        id: modifiedCell
        objectName: "modified"
        readonly property int cellRow: root.index
        readonly property int cellColumn: 2
        readonly property bool selected: root.selected
        x: root.columns[2].x
        width: root.columns[2].width
        height: 31
        text: root.modifiedText
        textFormat: Text.PlainText
        color: Globals.Palette.textSecondary
        font.pixelSize: Globals.Sizes.fontBody
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.Cell
        Accessible.name: text
        Accessible.selectable: true
        Accessible.selected: root.selected
    }
    FocusMark { shown: root.current }
}
