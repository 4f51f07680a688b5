import QtQuick
import QtTest
import Kestrelvane.Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 700
    height: 500

    FileTypeIcon { id: icon; width: 48; height: 48 }
    FileTableRow { id: row; y: 50; width: 600; name: "<b>x</b>"; sizeText: "12 KB"; modifiedText: "2024-01-01 10:00"; kind: "image" }
    FileListView { id: table; y: 90; width: 600; height: 300; sortColumn: -1 }
    Rectangle { id: picture; x: 650; width: 40; height: 20; color: "#FF0000" }
    Image { id: thumbnail; x: 650; y: 30; sourceSize: Qt.size(16, 16) }
    SignalSpy { id: clickSpy; target: row; signalName: "clickRow" }
    SignalSpy { id: openSpy; target: row; signalName: "openRow" }
    SignalSpy { id: sortSpy; target: table; signalName: "sortBy" }
    SignalSpy { id: tableClickSpy; target: table; signalName: "clickRow" }
    SignalSpy { id: tableOpenSpy; target: table; signalName: "openRow" }

    function pixel(image, x, y) { return image.pixel(x, y) }

    TestCase {
        name: "FileTable"
        when: windowShown

        function test_file_type_icon_builtin_and_shell() {
            icon.kind = "folder"
            icon.fileName = "a"
            tryCompare(icon, "status", Image.Ready)
            let folder = grabImage(icon)
            verify(folder.pixel(24, 30) !== folder.pixel(0, 0))
            testHooks.installFileIcons()
            testHooks.clearFileIconCalls()
            icon.fileName = "b.jpg"; icon.kind = "image"
            tryCompare(icon, "status", Image.Ready)
            compare(String(grabImage(icon).pixel(24, 24)), String(Qt.rgba(1, 0, 0, 1)))
            verify(testHooks.fileIconCalls.indexOf("b.jpg|0") >= 0)
            testHooks.clearFileIconCalls()
            icon.kind = "partition"; icon.fileName = "卷 1"
            tryCompare(icon, "status", Image.Ready)
            compare(testHooks.fileIconCalls.length, 0)
            verify(String(grabImage(icon).pixel(24, 24)) !== String(Qt.rgba(1, 0, 0, 1)))
            icon.kind = "folder"; icon.fileName = "noicon"
            tryCompare(icon, "status", Image.Ready)
            verify(testHooks.fileIconCalls.indexOf("noicon|1") >= 0)
            verify(String(grabImage(icon).pixel(24, 30)) !== String(Qt.rgba(1, 0, 0, 1)))
        }

        function test_thumbnails_decode_in_process() {
            let path = testHooks.buildDir() + "/recovery-ui-thumb-test.png"
            grabImage(picture).save(path)
            thumbnail.source = "image://thumbnail/" + encodeURIComponent(path)
            tryCompare(thumbnail, "status", Image.Ready)
            compare(thumbnail.implicitWidth, 16)
            compare(thumbnail.implicitHeight, 8)
            thumbnail.source = "image://thumbnail/" + encodeURIComponent(testHooks.buildDir() + "/CMakeCache.txt")
            tryCompare(thumbnail, "status", Image.Error)
        }

        function test_row_gestures() {
            clickSpy.clear(); openSpy.clear()
            mousePress(row, 300, 15, Qt.LeftButton, Qt.ControlModifier)
            mouseRelease(row, 300, 15, Qt.LeftButton, Qt.ControlModifier)
            compare(clickSpy.count, 1)
            compare(clickSpy.signalArguments[0][1], true)
            compare(clickSpy.signalArguments[0][2], false)
            mousePress(row, 300, 15, Qt.RightButton)
            mousePress(row, 300, 15, Qt.MiddleButton)
            compare(clickSpy.count, 1)
            verify(!row.selected)
            clickSpy.clear()
            mouseDoubleClickSequence(row, 300, 15)
            compare(clickSpy.count, 2)
            compare(openSpy.count, 1)
        }

        function test_row_looks_and_plain_name() {
            let name = findChild(row, "name")
            compare(name.text, "<b>x</b>")
            compare(name.textFormat, Text.PlainText)
            mouseMove(row, 300, 15)
            compare(findChild(row, "background").color.a.toFixed(3), (6 / 255).toFixed(3))
            row.selected = true
            compare(findChild(row, "background").color, "#e8eeff")
            verify(findChild(row, "selectionBar").visible)
            row.selected = false
            wait(0)
            verify(!findChild(row, "selectionBar").visible)
            row.name = "很长的文件名".repeat(30)
            wait(0)
            verify(name.truncated)
            row.name = "<b>x</b>"
        }

        function test_columns_line_up_with_header() {
            let cells = table.columnGeometry
            compare(cells[0].x, 22)
            compare(cells[2].x + cells[2].width, 600 - 14)
            fuzzyCompare(cells[0].width / cells[1].width, 5 / 1.6, 0.001)
            compare(findChild(row, "size").x, cells[1].x)
            compare(findChild(row, "modified").x, cells[2].x)
        }

        function test_table_empty_then_rows_and_requests() {
            table.rows = null
            let list = findChild(table, "list")
            let bar = findChild(table, "vbar")
            compare(list.count, 0)
            verify(!bar.visible || bar.size >= 1)
            compare(findChild(table, "divider").y, 33)
            let model = testHooks.fileRows(100)
            table.rows = model
            compare(list.count, 100)
            verify(list.contentHeight >= 3100)
            tryCompare(bar, "visible", true)
            sortSpy.clear()
            mouseClick(table, 40, 15)
            compare(sortSpy.count, 1)
            compare(sortSpy.signalArguments[0][0], 0)
            tableClickSpy.clear(); tableOpenSpy.clear()
            mouseDoubleClickSequence(table, 200, 34 + 31 + 15)
            compare(tableClickSpy.signalArguments[0][0], 1)
            compare(tableOpenSpy.signalArguments[0][0], 1)
        }

        function test_row_change_keeps_scroll_position() {
            let list = findChild(table, "list")
            table.rows = testHooks.fileRows(1000)
            list.contentY = 3100
            let first = list.itemAt(10, list.contentY + 5)
            testHooks.setRowSelected(table.rows, 100, true)
            compare(list.contentY, 3100)
            compare(list.itemAt(10, list.contentY + 5), first)
            verify(first.selected)
        }

        function test_new_listing_starts_at_the_top() {
            let list = findChild(table, "list")
            table.rows = testHooks.fileRows(1000)
            list.contentY = 3100
            testHooks.startListing(table.rows, 1000)
            compare(list.contentY, list.originY)
        }

        function headerCells() {
            let header = table.children[0]
            let cells = []
            for (let i = 0; i < header.children.length; ++i)
                if (header.children[i].title !== undefined) cells.push(header.children[i])
            return cells
        }

        function test_header_sort_state_and_language() {
            table.sortColumn = 1
            table.sortDescending = true
            let cells = headerCells()
            compare(cells.length, 3)
            compare(cells[1].children[0].text, "大小 ↓")
            compare(cells[1].children[0].color, "#1b1b1b")
            compare(cells[0].children[0].color, "#5f5f5f")
            testHooks.setLanguage(2)
            cells = headerCells()
            compare(cells[1].children[0].text, "Size ↓")
            compare(cells[0].Accessible.name, "Name")
            testHooks.setLanguage(0)
            cells = headerCells()
            table.sortColumn = 5
            compare(cells[1].children[0].text, "大小")
            table.sortColumn = -1
        }
    }
}
