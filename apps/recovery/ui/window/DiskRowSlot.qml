// A disk's row in the sidebar's list, made while `active`, else no height. Rows ignore presses
// while found files are being copied, and while the read test holds the program (dimmed, the
// list's hint says why).
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Loader {
    id: rowSlot
    required property var row
    required property int rowIndex
    // The list the row is one of, for its Tab stop and its arrows: set by the list.
    property var host: null
    // The disk's name, as the row shows it.
    readonly property string diskName: rowSlot.row ? String(rowSlot.row.displayName ?? "") : ""
    height: active ? 58 : 0
    opacity: Globals.MainWindow.healthTesting ? 0.5 : 1
    sourceComponent: Component { DiskListItem { objectName: "diskItem" } }
    Binding { target: rowSlot.item; property: "disk"; value: SidebarRows.rowOf(rowSlot.row) }
    Binding { target: rowSlot.item; property: "selected"; value: Globals.MainWindow.selectedDisk === rowSlot.rowIndex }
    Binding { target: rowSlot.item; property: "tabStop"; value: rowSlot.host !== null && rowSlot.host.stopRow === rowSlot.rowIndex }
    Connections {
        target: rowSlot.item
        function onActiveFocusChanged() { if ((rowSlot.item as Item).activeFocus && rowSlot.host) rowSlot.host.keysRow = rowSlot.rowIndex }
        function onMoveKeys(down) { if (rowSlot.host) rowSlot.host.moveKeys(rowSlot.item, down) }
        function onClicked() {
            if (!Globals.MainWindow.copying && !Globals.MainWindow.healthTesting)
                Globals.MainWindow.selectDisk(rowSlot.rowIndex)
        }
    }
}
