// One row of the results file table: icon and name, size and modified time; reports presses
// and double clicks and never changes the selection itself.
import QtQuick
import "FileColumns.js" as FileColumns
import Kestrelvane.Ui

Item {
    id: root
    property int index: 0
    property string name
    property string sizeText
    property string modifiedText
    property string kind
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
    Accessible.role: Accessible.ListItem
    Accessible.name: name
    Accessible.selected: selected
    Accessible.onPressAction: {
        if (!root.enabled || !root.visible) return
        if (root.isFolder) root.openRow(root.index)
        else root.clickRow(root.index, false, false)
    }

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        color: root.selected ? "#E8EEFF" : pointer.containsMouse ? "#06000000" : "transparent"
    }
    Loader {
        active: root.selected
        sourceComponent: Rectangle { objectName: "selectionBar"; width: 3; height: 31; color: "#3567FF" }
    }
    EntryPointerArea {
        id: pointer
        objectName: "pointer"
        anchors.fill: parent
        onPressedWith: (control, shift) => root.clickRow(root.index, control, shift)
        onOpened: root.openRow(root.index)
    }
    Item {
        objectName: "nameCell"
        x: root.columns[0].x
        width: root.columns[0].width
        height: 31
        clip: true
        FileTypeIcon {
            y: 6.5
            width: 18
            height: 18
            kind: root.kind
            fileName: root.name
        }
        Text {
            objectName: "name"
            x: 28
            width: Math.max(0, parent.width - 28)
            height: 31
            text: root.name
            textFormat: Text.PlainText
            color: "#1B1B1B"
            font.pixelSize: 13
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Accessible.name: text
        }
    }
    Text {
        objectName: "size"
        x: root.columns[1].x
        width: root.columns[1].width
        height: 31
        text: root.sizeText
        textFormat: Text.PlainText
        color: "#5F5F5F"
        font.pixelSize: 13
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.name: text
    }
    Text {
        objectName: "modified"
        x: root.columns[2].x
        width: root.columns[2].width
        height: 31
        text: root.modifiedText
        textFormat: Text.PlainText
        color: "#5F5F5F"
        font.pixelSize: 13
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.name: text
    }
    FocusMark { shown: root.current }
}
