// The results as tiles: one per file row, 158 x 150 cells inside a 12 px margin, as many
// columns as fit. Only the tiles in view exist. A screen reader meets a list of all rows, each
// tile knowing its place, and puts rows in or out of the selection by asking (`markEntry`).
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

GridView {
    id: root

    // The row shown first, so a switch of views keeps the place.
    property int firstRow: 0

    signal clickEntry(int index, bool control, bool shift)
    signal openEntry(int index)
    signal markEntry(int index, bool selected)

    Accessible.role: Accessible.List
    Accessible.name: Globals.Translator.translateText("文件列表", Globals.Translator.revision)
    readonly property var rows: Globals.MainWindow.files
    readonly property int columnCount: 1
    function cellAt(row, column) { return column === 0 ? itemAtIndex(row) : null }
    function headerAt(column) { return null }
    function selectRow(row, selected) {
        if (row >= 0 && row < count) root.markEntry(row, selected)
    }

    // columns = max(1, floor((width - 24 + 10) / 158)): the last gap may stand in the margin.
    leftMargin: 12
    rightMargin: 2
    topMargin: 12
    bottomMargin: 12
    cellWidth: 158
    cellHeight: 150
    clip: true
    // Shown whenever there is more than fits, so the hidden part is plain to see.
    ScrollBar.vertical: ScrollBar {
        objectName: "vbar"
        policy: root.contentHeight > root.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }
    boundsBehavior: Flickable.StopAtBounds
    reuseItems: true
    model: rows
    // One stop of the Tab chain; its keys move and select the current tile.
    // An empty grid leaves the keys to the page's "nothing found" text in its place.
    activeFocusOnTab: count > 0
    keyNavigationEnabled: false
    // A tile was clicked without Shift in this listing: the worker stretches from it.
    property bool anchored: false
    // Keys and pointer alike: the keys stand on the tile clicked last.
    function pick(index, control, shift) {
        currentIndex = index
        if (!shift) anchored = true
        clickEntry(index, control, shift)
    }
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Backspace) {
            event.accepted = true
            Globals.MainWindow.goUp()
        } else {
            const perLine = Math.max(1, Math.floor((width - leftMargin - rightMargin) / cellWidth))
            KeyPress.entryKey(event, root, perLine, (i, control, shift) => root.pick(i, control, shift),
                              i => root.openEntry(i), Math.floor(height / cellHeight))
            // The tile the keys went to is in view.
            if (event.accepted && root.currentIndex >= 0)
                root.positionViewAtIndex(root.currentIndex, GridView.Contain)
        }
    }
    // Another folder's entries start with the keys on the first. (The model's base is a template,
    // which hides from QML's tooling that it is a QObject.)
    Connections {
        target: Globals.MainWindow.files as QtObject
        function onListingStarted() {
            root.currentIndex = 0
            root.anchored = false
        }
    }
    delegate: GridTile {
        // A click gives the grid the keys, so Shift and the arrows act at once.
        onClickEntry: (i, control, shift) => {
            root.forceActiveFocus(Qt.MouseFocusReason)
            root.pick(i, control, shift)
        }
        onOpenEntry: i => root.openEntry(i)
    }

    // The first row of the top line in view.
    readonly property int shownRow: Math.max(0, indexAt(1, contentY + topMargin + 1))

    // Another folder's tiles start at the top; tiles changing in place keep the place. Going up,
    // the keys go to the folder just left, brought into view, unless they moved meanwhile.
    Connections {
        target: Globals.MainWindow.files as QtObject
        function onListingStarted() { root.contentY = root.originY - root.topMargin }
        function onLeftFolderListed(row) {
            if (root.anchored || root.currentIndex !== 0 || row < 0 || row >= root.count) return
            root.currentIndex = row
            root.positionViewAtIndex(row, GridView.Contain)
        }
    }

    // Shown again after the table: the keys on the first tile, none clicked yet, and `row` on the
    // top line, as when it was made.
    function showFrom(row) {
        currentIndex = 0
        anchored = false
        if (row > 0)
            positionViewAtIndex(row, GridView.Beginning)
        else
            contentY = originY - topMargin
    }

    Component.onCompleted: {
        if (firstRow > 0)
            positionViewAtIndex(firstRow, GridView.Beginning)
    }
}
