// The results as a table: the shared file table over the window's file rows, its gestures
// raised as the window's callbacks.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

FileListView {
    id: root

    // The row shown first, so a switch of views keeps the place.
    property int firstRow: 0

    signal clickEntry(int index, bool control, bool shift)
    signal openEntry(int index)
    signal markEntry(int index, bool selected)

    Layout.minimumWidth: 56
    Layout.fillHeight: true
    rows: Globals.MainWindow.files
    sortColumn: Globals.MainWindow.sortColumn
    sortDescending: Globals.MainWindow.sortDescending
    onSortBy: column => {
        if (column >= 0)
            Globals.MainWindow.sortBy(column)
    }
    onClickRow: (index, control, shift) => root.clickEntry(index, control, shift)
    onOpenRow: index => root.openEntry(index)
    onMarkRow: (index, selected) => root.markEntry(index, selected)
    onGoUp: Globals.MainWindow.goUp()

    // The first row in view.
    readonly property int shownRow: Math.max(0, list.indexAt(1, list.contentY + 1))

    // Shown again after the grid: the keys on the first row, none clicked yet, and `row` at the
    // top, as when it was made.
    function showFrom(row) {
        list.currentIndex = 0
        list.anchored = false
        if (row > 0)
            list.positionViewAtIndex(row, ListView.Beginning)
        else
            list.positionViewAtBeginning()
    }

    Component.onCompleted: {
        if (firstRow > 0)
            list.positionViewAtIndex(firstRow, ListView.Beginning)
    }
}
