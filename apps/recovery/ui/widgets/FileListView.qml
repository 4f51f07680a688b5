// The results file table: three sortable column titles, a hairline and a scrolling list of
// rows over the application's row model. Every gesture becomes a callback. A screen reader
// meets a table: the titles are its column headers, each row's cells know their place among
// all rows (not only those in view), and rows are put in or out of the selection by asking
// (`markRow`); what it reads of this is in the functions below.
// The delegates are bound to this file: they use its ids, checked at build time.
pragma ComponentBehavior: Bound
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Controls
import QtQuick.Layouts
import Kestrelvane.Globals
import "FileColumns.js" as FileColumns
import Kestrelvane.Ui

Item {
    id: root
    property var rows
    property int sortColumn: -1
    property bool sortDescending: false
    signal sortBy(int column)
    signal clickRow(int index, bool control, bool shift)
    signal openRow(int index)
    signal goUp()
    signal markRow(int index, bool selected)

    Accessible.role: Accessible.Table
    Accessible.name: Translator.translateText("文件列表", Translator.revision)
    readonly property int columnCount: 3
    function cellAt(row, column) {
        const entry = list.itemAtIndex(row) as FileTableRow
        if (entry) return entry.cell(column)
        return row === 0 ? firstRowCells.itemAt(column) : null
    }
    function headerAt(column) { return headerCells.itemAt(column) }
    function selectRow(row, selected) {
        if (row >= 0 && row < list.count) root.markRow(row, selected)
    }

    readonly property var columns: [Translator.translateText("名称", Translator.revision),
                                    Translator.translateText("大小", Translator.revision),
                                    Translator.translateText("修改时间", Translator.revision)]
    // One geometry for the header and every row. The name keeps about 20 characters and its
    // icon, the date its whole value and the size a photo's; a title keeps room for itself and
    // its arrow where that is left.
    readonly property var columnGeometry: FileColumns.layout(
        Math.max(50, width), [0, sizeTitle.advanceWidth + 18, timeTitle.advanceWidth + 18],
        [28 + nameSample.advanceWidth, sizeSample.advanceWidth + 4, timeSample.advanceWidth + 4])
    TextMetrics { id: sizeTitle; font.pixelSize: Globals.Sizes.fontBody; text: root.columns[1] }
    TextMetrics { id: timeTitle; font.pixelSize: Globals.Sizes.fontBody; text: root.columns[2] }
    TextMetrics { id: nameSample; font.pixelSize: Globals.Sizes.fontBody; text: "Photo 2026-10-15.jpg" }
    // A photo's size; the rare size in bytes may be cut.
    TextMetrics { id: sizeSample; font.pixelSize: Globals.Sizes.fontBody; text: "9.99 MB" }
    TextMetrics { id: timeSample; font.pixelSize: Globals.Sizes.fontBody; text: "0000/00/00 00:00" }
    readonly property alias list: list
    // A row's height (FileTableRow's), for a page of rows.
    readonly property int rowHeight: 31

    implicitHeight: 84
    Layout.minimumHeight: 84
    clip: true

    Item {
        id: header
        width: root.width
        height: 33
        Repeater {
            id: headerCells
            model: root.columns
            SortHeader {
                required property int index
                required property string modelData
                x: root.columnGeometry[index].x
                width: root.columnGeometry[index].width
                title: modelData
                column: index
                sortColumn: root.sortColumn
                sortDescending: root.sortDescending
                onSortBy: column => root.sortBy(column)
            }
        }
    }
    // The first row's cells while that row is out of view, never shown: a screen reader finds a
    // column's header through the first row's cell, wherever the rows stand.
    Repeater {
        id: firstRowCells
        model: root.columnCount
        Item {
            required property int index
            readonly property int cellRow: 0
            readonly property int cellColumn: index
            readonly property bool selected: false
            visible: false
            Accessible.role: Accessible.Cell
        }
    }
    Rectangle {
        objectName: "divider"
        y: 33
        width: root.width
        height: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }
    // Another folder's rows start at the top, the keys on the first; rows changing in place keep
    // the place. Going up, the keys go to the folder just left, brought into view, unless they
    // moved meanwhile.
    Connections {
        target: root.rows ?? null
        ignoreUnknownSignals: true
        function onListingStarted() {
            list.currentIndex = 0
            list.anchored = false
            list.positionViewAtBeginning()
        }
        function onLeftFolderListed(row) {
            if (list.anchored || list.currentIndex !== 0 || row < 0 || row >= list.count) return
            list.currentIndex = row
            list.positionViewAtIndex(row, ListView.Contain)
        }
    }
    ListView {
        id: list
        objectName: "list"
        y: 34
        width: root.width
        height: Math.max(0, root.height - 34)
        clip: true
        model: root.rows
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        // An empty list leaves the keys to the page's "nothing found" text in its place.
        activeFocusOnTab: count > 0
        keyNavigationEnabled: false
        // A row was clicked without Shift in this listing: the worker stretches from it.
        property bool anchored: false
        // Keys and pointer alike: the keys stand on the row clicked last.
        function pick(index, control, shift) {
            currentIndex = index
            if (!shift) anchored = true
            root.clickRow(index, control, shift)
        }
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Backspace) {
                event.accepted = true
                root.goUp()
            } else {
                KeyPress.entryKey(event, list, 1, (i, control, shift) => list.pick(i, control, shift),
                                  i => root.openRow(i), Math.floor(list.height / root.rowHeight))
                // The row the keys went to is in view.
                if (event.accepted && list.currentIndex >= 0)
                    list.positionViewAtIndex(list.currentIndex, ListView.Contain)
            }
        }
        // Shown whenever the rows do not fit, not only while scrolling.
        ScrollBar.vertical: ScrollBar {
            objectName: "vbar"
            policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        delegate: FileTableRow {
            required property var model
            index: model.index
            name: model.name
            sizeText: model.sizeText
            modifiedText: model.modifiedText
            kind: model.kind
            typeText: model.typeText
            isFolder: model.isFolder
            selected: model.selected
            width: Math.max(50, list.width)
            columns: root.columnGeometry
            current: ListView.isCurrentItem && list.activeFocus
            // A click gives the list the keys, so Shift and the arrows act at once.
            onClickRow: (i, control, shift) => {
                list.forceActiveFocus(Qt.MouseFocusReason)
                list.pick(i, control, shift)
            }
            onOpenRow: i => root.openRow(i)
        }
    }
}
