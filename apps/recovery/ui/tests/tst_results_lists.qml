// The results lists and the preview pane on the results page, against the real contract
// object: crumbs, view switch and category chips; the grid's columns and tiles; the gestures of
// both views; the selection and the place kept across switches and thumbnail batches; names
// that look like markup or run long; the previews and the location row.
import QtQuick
import QtTest
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 950
    height: 626

    ResultsBrowserPage {
        id: page
        width: 950
        height: 626
    }

    TextMetrics { id: narrow }
    TextMetrics { id: wide }
    SignalSpy { id: clickSpy; target: Globals.MainWindow; signalName: "entryClicked" }
    SignalSpy { id: openSpy; target: Globals.MainWindow; signalName: "openEntry" }
    SignalSpy { id: crumbSpy; target: Globals.MainWindow; signalName: "goCrumb" }
    SignalSpy { id: gridSpy; target: Globals.MainWindow; signalName: "setGridView" }
    SignalSpy { id: sortSpy; target: Globals.MainWindow; signalName: "sortBy" }
    SignalSpy { id: categorySpy; target: Globals.MainWindow; signalName: "selectCategory" }
    SignalSpy { id: markSpy; target: Globals.MainWindow; signalName: "selectEntry" }

    Component {
        id: bareTile
        GridTile {
            index: 0
            name: "a.jpg"
            kind: "photo"
            typeText: "JPEG 图像"
            isFolder: false
            selected: false
            hasThumbnail: true
            thumbnailKey: ""
        }
    }

    TestCase {
        name: "ResultsLists"
        when: windowShown

        readonly property var contract: Globals.MainWindow
        readonly property string longName: "长".repeat(60) + "x".repeat(191) + ".jpg"

        function find(root, name) {
            let item = findChild(root, name)
            verify(item !== null, name)
            return item
        }
        function view() {
            let listing = find(page, "listing")
            tryVerify(() => listing.item !== null)
            return listing.item
        }
        function flickable() {
            let v = view()
            return contract.gridView ? v : v.list
        }
        // The delegate of row `index` once the view has laid it out.
        function entry(index) {
            let f = flickable()
            f.forceLayout()
            let found = null
            tryVerify(() => {
                let children = f.contentItem.children
                for (let i = 0; i < children.length; ++i)
                    if (children[i].index === index && children[i].visible) { found = children[i]; return true }
                return false
            }, 5000, "row " + index + " in view")
            return found
        }
        function init() {
            testHooks.setLanguage(0)
            page.width = 950
            page.height = 626
            contract.gridView = false
            contract.sortColumn = -1
            contract.sortDescending = false
            contract.previewName = ""
            contract.previewDetails = ""
            contract.previewModified = ""
            contract.previewLocation = ""
            contract.previewText = ""
            contract.previewIsImage = false
            testHooks.setPreviewPicture(0, 0)
            testHooks.setCrumbs([])
            testHooks.setCategories([])
            testHooks.setFiles(0)
            for (let spy of [clickSpy, openSpy, crumbSpy, gridSpy, sortSpy, categorySpy])
                spy.clear()
        }

        function test_crumbs_data() {
            return [
                { tag: "none", crumbs: [] },
                { tag: "one", crumbs: ["照片"] },
                { tag: "three", crumbs: ["全部", "DCIM", "100MEDIA"] },
                { tag: "long name", crumbs: ["全部", "一个很长很长的文件夹名字".repeat(2)] }
            ]
        }
        function test_crumbs(data) {
            testHooks.setCrumbs(data.crumbs)
            let list = find(page, "crumbs")
            tryCompare(list, "count", data.crumbs.length)
            list.forceLayout()
            for (let i = 0; i < data.crumbs.length; ++i) {
                let crumb = list.itemAtIndex(i)
                let text = find(crumb, "crumbText")
                compare(text.text, data.crumbs[i])
                compare(text.font.weight, i === data.crumbs.length - 1 ? Font.DemiBold : Font.Normal, "bold last")
                compare(find(crumb, "chevron").active, i > 0)
                // Never cut: the crumb asks for its whole name.
                compare(crumb.width, (i > 0 ? 28 : 0) + text.implicitWidth)
                compare(text.width, text.implicitWidth)
                mouseClick(text)
                compare(crumbSpy.count, i + 1)
                compare(crumbSpy.signalArguments[i][0], i)
            }
        }

        // However deep the path, the folder shown stays in view, bold, whole or cut from the left.
        function test_deep_path_keeps_the_folder_shown_data() {
            return [
                { tag: "many levels", crumbs: ["全部"].concat(Array(14).fill("文件夹名字")).concat(["当前"]) },
                { tag: "long last name", crumbs: ["全部", "DCIM", "一个很长很长的文件夹名字".repeat(8)] }
            ]
        }
        function test_deep_path_keeps_the_folder_shown(data) {
            testHooks.setCrumbs(data.crumbs)
            let list = find(page, "crumbs")
            tryCompare(list, "count", data.crumbs.length)
            list.forceLayout()
            let last = null
            tryVerify(() => (last = list.itemAtIndex(data.crumbs.length - 1)) !== null)
            let text = find(last, "crumbText")
            compare(text.font.weight, Font.DemiBold)
            verify(text.width > 0)
            tryVerify(() => text.mapToItem(list, 0, 0).x >= -0.5
                            && text.mapToItem(list, 0, 0).x + text.width <= list.width + 0.5,
                      5000, "the folder shown lies inside the breadcrumb")
            verify(!text.truncated || text.elide === Text.ElideLeft)
            compare(text.truncated, data.tag === "long last name")
        }

        // The levels with no room are never sliced: they are hidden whole behind a "…" crumb
        // whose list goes to each of them; every level shown lies whole inside the breadcrumb.
        function test_hidden_levels_are_listed_behind_an_ellipsis() {
            let levels = ["PhysicalDrive0"].concat(Array(14).fill(0).map((_, i) => "文件夹名字" + i))
            testHooks.setCrumbs(levels)
            let list = find(page, "crumbs")
            tryCompare(list, "count", levels.length)
            list.forceLayout()
            let ellipsis = find(page, "hiddenCrumbs")
            tryVerify(() => ellipsis.visible)
            let hidden = 0
            for (let i = 0; i < levels.length; ++i) {
                let crumb = list.itemAtIndex(i)
                if (crumb === null || !crumb.visible) {
                    ++hidden
                    continue
                }
                let text = find(crumb, "crumbText")
                verify(!text.truncated, levels[i])
                let x = text.mapToItem(list, 0, 0).x
                verify(x >= -0.5 && x + text.width <= list.width + 0.5, levels[i] + " lies inside")
            }
            verify(hidden > 0 && hidden < levels.length)
            mouseClick(find(ellipsis, "hiddenCrumbsText"))
            let menu = ellipsis.menu
            tryVerify(() => menu.opened)
            let entries = []
            let column = menu.contentItem
            for (let i = 0; i < column.children.length; ++i)
                if (column.children[i].objectName === "hiddenCrumb") entries.push(column.children[i])
            compare(entries.length, hidden)
            compare(entries[0].text, "PhysicalDrive0")
            mouseClick(entries[0])
            compare(crumbSpy.count, 1)
            compare(crumbSpy.signalArguments[0][0], 0)
            tryVerify(() => !menu.visible)
        }

        function test_view_switch_data() {
            return [
                { tag: "grid from list", startGrid: false, button: 1 },
                { tag: "list from grid", startGrid: true, button: 0 },
                { tag: "grid again", startGrid: true, button: 1 }
            ]
        }
        function test_view_switch(data) {
            contract.gridView = data.startGrid
            let buttons = find(page, "viewSwitch").children
            mouseClick(buttons[data.button])
            // The look moves before the application answers.
            compare(contract.gridView, data.button === 1)
            compare(gridSpy.count, 1)
            compare(gridSpy.signalArguments[0][0], data.button === 1)
            compare(buttons[data.button].color, Qt.color("#6CB85A"))
            mouseMove(buttons[data.button], 5, 5)
            compare(buttons[data.button].color, Qt.color("#6CB85A"), "hover keeps the fill")
            compare(buttons[1 - data.button].color, Qt.color("transparent"))
            compare(view().objectName, data.button === 1 ? "resultsGrid" : "fileTree")
        }

        function test_category_bar_data() {
            return [
                { tag: "none", labels: [], bar: false },
                { tag: "one", labels: ["全部"], bar: false },
                { tag: "two", labels: ["全部", "照片"], bar: true },
                { tag: "current outside", labels: ["全部", "照片", "视频"], bar: true, current: 7 }
            ]
        }
        function test_category_bar(data) {
            contract.category = data.current ?? 0
            testHooks.setCategories(data.labels)
            let slot = find(page, "categoryBar")
            compare(slot.active, data.bar)
            if (!data.bar)
                return
            let bar = slot.item
            tryCompare(bar, "count", data.labels.length)
            bar.forceLayout()
            tryVerify(() => bar.itemAtIndex(data.labels.length - 1) !== null, 2000, "bar " + bar.width)
            let last = bar.itemAtIndex(data.labels.length - 1)
            mouseClick(last, last.width / 2 - 4, 14)
            compare(categorySpy.count, 1)
            compare(categorySpy.signalArguments[0][0], data.labels.length - 1)
            compare(contract.category, data.current ?? 0, "the bar never moves the category itself")
        }

        // columns = max(1, floor((W - 24 + 10) / 158)); tile i at 12 + (i mod c) * 158.
        function test_grid_columns_data() {
            return [
                { tag: "329", width: 329, columns: 1 },
                { tag: "330", width: 330, columns: 2 },
                { tag: "150", width: 150, columns: 1 },
                { tag: "646", width: 646, columns: 4 }
            ]
        }
        function test_grid_columns(data) {
            contract.gridView = true
            testHooks.setFiles(10)
            let grid = view()
            grid.width = data.width
            grid.forceLayout()
            let tile = entry(data.columns === 1 ? 1 : data.columns - 1)
            let spot = tile.mapToItem(grid.contentItem, 0, 0)
            compare(spot.x, data.columns === 1 ? 0 : (data.columns - 1) * 158, "last tile of the first line")
            compare(spot.y, data.columns === 1 ? 150 : 0)
            compare(grid.contentHeight + grid.topMargin + grid.bottomMargin,
                    Math.ceil(10 / data.columns) * 150 + 24)
        }

        function test_ten_rows_in_two_columns() {
            contract.gridView = true
            testHooks.setFiles(10)
            let grid = view()
            grid.width = 330
            grid.forceLayout()
            compare(grid.contentHeight + 24, 774)
            for (let i of [8, 9]) {
                let tile = entry(i)
                compare(tile.mapToItem(grid.contentItem, 0, 0).y + grid.topMargin, 612)
            }
        }

        function test_empty_folder_data() {
            return [{ tag: "tree", grid: false }, { tag: "grid", grid: true }]
        }
        function test_empty_folder(data) {
            contract.gridView = data.grid
            let v = view()
            let f = flickable()
            compare(f.count, 0)
            if (data.grid) {
                // The content is exactly as tall as the grid.
                verify(f.contentHeight + 24 <= f.height)
                verify(!f.visibleArea || f.visibleArea.heightRatio >= 0.999)
            } else {
                compare(find(v, "divider").y, 33)
                // The bar shows its handle only while the rows do not fit.
                compare(find(v, "vbar").size, 1)
            }
        }

        // The same gestures on a tile and on a row raise the same callbacks.
        function test_gestures_data() {
            let cases = []
            for (let grid of [false, true]) {
                let v = grid ? "grid" : "tree"
                cases.push({ tag: v + " press", grid: grid, modifiers: Qt.NoModifier, control: false, shift: false })
                cases.push({ tag: v + " ctrl", grid: grid, modifiers: Qt.ControlModifier, control: true, shift: false })
                cases.push({ tag: v + " shift", grid: grid, modifiers: Qt.ShiftModifier, control: false, shift: true })
                cases.push({ tag: v + " both", grid: grid, modifiers: Qt.ControlModifier | Qt.ShiftModifier, control: true, shift: true })
            }
            return cases
        }
        function test_gestures(data) {
            contract.gridView = data.grid
            testHooks.setFiles(30)
            let item = entry(4)
            mousePress(item, 60, 20, Qt.LeftButton, data.modifiers)
            // Raised at the press, before the release.
            compare(clickSpy.count, 1)
            let args = clickSpy.signalArguments[0]
            compare([args[0], args[1], args[2]], [4, data.control, data.shift])
            mouseRelease(item, 60, 20, Qt.LeftButton, data.modifiers)
            mousePress(item, 60, 20, Qt.RightButton)
            mouseRelease(item, 60, 20, Qt.RightButton)
            compare(clickSpy.count, 1, "the right button raises nothing")
            compare(openSpy.count, 0)
            clickSpy.clear()
            mouseDoubleClickSequence(item, 60, 20)
            compare(clickSpy.count, 2)
            compare(openSpy.count, 1)
            compare(openSpy.signalArguments[0][0], 4)
            // The double click opens on its second release, not at its second press.
            let pointer = find(item, "pointer")
            let opensAtSecondPress = -1
            let record = () => opensAtSecondPress = openSpy.count
            pointer.doubleClicked.connect(record)
            mouseDoubleClickSequence(item, 60, 20)
            pointer.doubleClicked.disconnect(record)
            compare(opensAtSecondPress, 1, "nothing opens at the second press")
            compare(openSpy.count, 2)
        }

        // The grid shows another folder from its top, as the table does.
        function test_grid_starts_a_new_folder_at_the_top() {
            contract.gridView = true
            testHooks.setFiles(600)
            let grid = view()
            grid.forceLayout()
            grid.contentY = 3000
            compare(grid.contentY, 3000)
            testHooks.startListing(contract.files, 600)
            compare(grid.contentY, grid.originY - grid.topMargin)
        }

        // Keys on the list and the grid raise what a press would: an arrow picks the entry it
        // moves to, Shift stretches to it; Ctrl moves only, and Ctrl+Space then flips the entry.
        function test_keys_data() {
            return [
                { tag: "tree down", grid: false, key: Qt.Key_Down, modifiers: Qt.NoModifier, at: 1, shift: false },
                { tag: "tree shift down", grid: false, key: Qt.Key_Down, modifiers: Qt.ShiftModifier, at: 1, shift: true },
                { tag: "tree end", grid: false, key: Qt.Key_End, modifiers: Qt.NoModifier, at: 29, shift: false },
                { tag: "grid right", grid: true, key: Qt.Key_Right, modifiers: Qt.NoModifier, at: 1, shift: false },
                { tag: "grid down", grid: true, key: Qt.Key_Down, modifiers: Qt.NoModifier, at: -1, shift: false },
                { tag: "grid shift down", grid: true, key: Qt.Key_Down, modifiers: Qt.ShiftModifier, at: -1, shift: true }
            ]
        }
        function test_keys(data) {
            contract.gridView = data.grid
            testHooks.setFiles(30)
            let f = flickable()
            testHooks.startListing(contract.files, 30)
            f.forceActiveFocus()
            verify(f.activeFocus)
            keyClick(data.key, data.modifiers)
            // A stretch in a new listing starts where the keys stand: that entry is picked first.
            compare(clickSpy.count, data.shift ? 2 : 1)
            let perLine = data.grid ? Math.floor((f.width - f.leftMargin - f.rightMargin) / f.cellWidth) : 1
            let args = clickSpy.signalArguments[clickSpy.count - 1]
            compare([args[0], args[1], args[2]], [data.at < 0 ? perLine : data.at, false, data.shift])
            if (data.shift) {
                args = clickSpy.signalArguments[0]
                compare([args[0], args[1], args[2]], [0, false, false])
                // From then on the stretch goes on from that entry alone.
                clickSpy.clear()
                keyClick(data.key, data.modifiers)
                compare(clickSpy.count, 1)
                compare(clickSpy.signalArguments[0][2], true)
            }
            clickSpy.clear()
            keyClick(Qt.Key_Up, Qt.ControlModifier)
            compare(clickSpy.count, 0)
            keyClick(Qt.Key_Space, Qt.ControlModifier)
            compare(clickSpy.count, 1)
            args = clickSpy.signalArguments[0]
            compare([args[0], args[1], args[2]], [f.currentIndex, true, false])
            compare(openSpy.count, 0)
        }

        // An index outside the rows (a press landing on a row a new listing just removed) is
        // never sent.
        function test_stale_indices_are_not_sent_data() {
            return [
                { tag: "negative", index: -1, sent: false },
                { tag: "past the end", index: 5, sent: false },
                { tag: "last row", index: 4, sent: true }
            ]
        }
        function test_stale_indices_are_not_sent(data) {
            testHooks.setFiles(5)
            page.clickEntry(data.index, false, false)
            page.openEntry(data.index)
            compare(clickSpy.count, data.sent ? 1 : 0)
            compare(openSpy.count, data.sent ? 1 : 0)
        }

        function test_sort_header_data() {
            return [
                { tag: "size down", column: 1, descending: true },
                { tag: "name up", column: 0, descending: false },
                { tag: "none", column: 5, descending: false }
            ]
        }
        function sortCells() {
            let cells = []
            let children = view().children[0].children
            for (let i = 0; i < children.length; ++i)
                if (children[i].title !== undefined) cells.push(children[i])
            return cells
        }
        function test_sort_header(data) {
            contract.sortColumn = data.column
            contract.sortDescending = data.descending
            let titles = ["名称", "大小", "修改时间"]
            let cells = sortCells()
            compare(cells.length, 3)
            for (let i = 0; i < 3; ++i) {
                let text = cells[i].children[0]
                let suffix = i === data.column ? (data.descending ? " ↓" : " ↑") : ""
                compare(text.text, titles[i] + suffix)
                compare(text.color, Qt.color(i === data.column ? "#1B1B1B" : "#5F5F5F"))
            }
            // A screen reader hears the direction in words, in the language chosen.
            // Another column says what its press does.
            for (let language of [{ index: 0, words: ["升序", "降序"], sort: ["按名称排序", "按大小排序", "按修改时间排序"] },
                                  { index: 2, words: ["Ascending", "Descending"], sort: ["Sort by Name", "Sort by Size", "Sort by Date modified"] }]) {
                testHooks.setLanguage(language.index)
                cells = sortCells()
                for (let i = 0; i < 3; ++i)
                    compare(cells[i].Accessible.description,
                            i === data.column ? language.words[data.descending ? 1 : 0] : language.sort[i], "column " + i)
            }
            testHooks.setLanguage(0)
            mouseClick(sortCells()[2])
            compare(sortSpy.count, 1)
            compare(sortSpy.signalArguments[0][0], 2)
        }

        // A screen reader meets a table (list view) and a list (grid) over all the rows: cells
        // by row and column with their place, headers, names that say file or folder, icons
        // named by type, and rows put in or out of the selection by asking the window.
        function test_read_as_a_table_and_a_list() {
            testHooks.setFiles(30)
            let table = view()
            compare(table.Accessible.role, Accessible.Table)
            compare(table.Accessible.name, "文件列表")
            compare(table.columnCount, 3)
            compare(table.headerAt(1).Accessible.role, Accessible.ColumnHeader)
            compare(table.headerAt(1).Accessible.name, "大小")
            entry(1)
            let folder = table.cellAt(0, 0)
            compare(folder.Accessible.role, Accessible.Cell)
            compare(folder.Accessible.name, "文件夹 0，文件夹")
            let size = table.cellAt(1, 1)
            compare([size.cellRow, size.cellColumn, size.Accessible.name], [1, 1, entry(1).sizeText])
            compare(table.cellAt(1, 0).Accessible.name, "照片 1.jpg，文件")
            compare(findChild(entry(1), "nameCell").children[0].Accessible.name, "JPEG 图像")
            testHooks.setLanguage(2)
            compare(table.cellAt(1, 0).Accessible.name, "照片 1.jpg, File")
            compare(table.Accessible.name, "File list")
            testHooks.setLanguage(0)
            markSpy.clear()
            table.selectRow(1, true)
            table.selectRow(30, true)
            compare(markSpy.count, 1)
            compare([markSpy.signalArguments[0][0], markSpy.signalArguments[0][1]], [1, true])

            contract.gridView = true
            let list = view()
            compare(list.Accessible.role, Accessible.List)
            compare(list.columnCount, 1)
            entry(3)
            let tile = list.cellAt(3, 0)
            compare([tile.index, tile.cellRow, tile.cellColumn], [3, 3, 0])
            compare(tile.Accessible.name, "文件夹 3，文件夹")
            compare(list.cellAt(3, 1), null)
            compare(list.headerAt(0), null)
            list.selectRow(2, false)
            compare(markSpy.count, 2)
            compare([markSpy.signalArguments[1][0], markSpy.signalArguments[1][1]], [2, false])
        }

        // Names are data: markup shows as typed, a 255-character name stays on one line.
        function test_names_data() {
            return [
                { tag: "markup", name: "<b>x</b>", cut: false },
                { tag: "255 characters", name: longName, cut: true }
            ]
        }
        function test_names(data) {
            compare(longName.length, 255)
            testHooks.setFiles(3)
            testHooks.setWindowRow(1, data.name, false, true)
            let row = entry(1)
            let rowName = find(row, "name")
            compare(rowName.text, data.name)
            compare(rowName.textFormat, Text.PlainText)
            tryCompare(rowName, "truncated", data.cut)
            compare(rowName.lineCount, 1)
            contract.gridView = true
            let tile = entry(1)
            let caption = find(tile, "caption")
            compare(caption.text, data.name)
            compare(caption.textFormat, Text.PlainText)
            tryCompare(caption, "truncated", data.cut)
            compare(caption.lineCount, 1)
            compare(tile.Accessible.name, data.name + "，文件")
            contract.previewName = data.name
            let title = find(find(page, "selectedCaption").item, "captionTitle")
            compare(title.text, data.name)
            tryCompare(title, "truncated", data.cut)
        }

        // 100,000 rows: the grid and the tree show the same selection and start at the same
        // row after a switch; a batch of thumbnails moves neither.
        function test_switch_keeps_selection_and_place() {
            testHooks.setFiles(100000)
            let tree = view()
            tree.list.positionViewAtIndex(50000, ListView.Beginning)
            testHooks.setWindowRow(50003, "照片 50003.jpg", false, true)
            verify(find(entry(50003), "background").color === Qt.color("#E8EEFF"))
            let top = tree.shownRow
            verify(top >= 49999 && top <= 50000, "tree at " + top)
            contract.gridView = true
            let grid = view()
            tryVerify(() => grid.shownRow > 0)
            let columns = Math.floor((grid.width - 14) / 158)
            verify(grid.shownRow <= top && grid.shownRow > top - columns, "grid at " + grid.shownRow)
            compare(entry(50003).selected, true)
            // Thumbnails for the rows in view keep the place and the selection.
            let y = grid.contentY
            testHooks.setWindowThumbnails(grid.shownRow, 40, 400, 300)
            compare(grid.contentY, y)
            let tile = entry(50003)
            compare(tile.selected, true)
            tryCompare(find(tile, "thumbnail"), "status", Image.Ready)
            compare(find(tile, "typeIcon").active, false)
            contract.gridView = false
            tree = view()
            tryVerify(() => Math.abs(tree.shownRow - grid.shownRow) <= columns)
        }

        // A view shown again after the other is as a new one would be: at the row the other showed
        // first, the keys on the first entry and a Shift-stretch starting there; the view hidden
        // meanwhile takes no keys, presses or Tab and is not drawn.
        function test_view_shown_again_data() {
            return [{ tag: "tree", grid: false }, { tag: "grid", grid: true }]
        }
        function test_view_shown_again(data) {
            testHooks.setFiles(2000)
            contract.gridView = data.grid
            let first = view()
            let f = flickable()
            f.forceActiveFocus()
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            verify(f.currentIndex > 0)
            f.positionViewAtIndex(300, data.grid ? GridView.Beginning : ListView.Beginning)
            contract.gridView = !data.grid
            let other = view()
            verify(other !== first)
            compare([first.visible, first.enabled, f.activeFocus], [false, false, false])
            let o = flickable()
            o.positionViewAtIndex(1200, data.grid ? ListView.Beginning : GridView.Beginning)
            tryVerify(() => other.shownRow > 1100)
            let place = other.shownRow
            // The Tab chain passes the hidden view by.
            o.forceActiveFocus()
            let at = o.nextItemInFocusChain(true)
            for (let steps = 0; at !== o && steps < 200; ++steps, at = at.nextItemInFocusChain(true))
                for (let up = at; up; up = up.parent)
                    verify(up !== first, "the hidden view in the Tab chain")
            contract.gridView = data.grid
            compare(view(), first)
            compare([first.visible, first.enabled, other.visible, other.enabled], [true, true, false, false])
            let columns = data.grid ? Math.floor((f.width - f.leftMargin - f.rightMargin) / f.cellWidth) : 1
            tryVerify(() => first.shownRow <= place && first.shownRow > place - columns, 5000, "at " + first.shownRow)
            compare(f.currentIndex, 0)
            clickSpy.clear()
            f.forceActiveFocus()
            keyClick(data.grid ? Qt.Key_Right : Qt.Key_Down, Qt.ShiftModifier)
            compare(clickSpy.count, 2)
            let args = clickSpy.signalArguments
            compare([args[0][0], args[0][1], args[0][2], args[1][0], args[1][1], args[1][2]],
                    [0, false, false, 1, false, true])
        }

        // A tile asks the picture provider only with its row's key, which names the row and the
        // picture together; without one it asks nothing.
        function test_tile_asks_only_with_its_rows_key_data() {
            return [
                { tag: "no picture", key: "", source: "" },
                { tag: "row and picture", key: "3/42", source: "image://rowthumb/3/42" }
            ]
        }
        function test_tile_asks_only_with_its_rows_key(data) {
            let tile = createTemporaryObject(bareTile, page, { index: 3, thumbnailKey: data.key })
            verify(tile !== null)
            compare(find(tile, "thumbnail").source.toString(), data.source)
        }

        // Tiles taken for other rows, as the grid scrolls or comes back at the row the table
        // showed, ask only for their new row's picture: never with its index and the key of the
        // picture they showed before.
        function test_reused_tiles_ask_for_their_new_rows_picture() {
            failOnWarning(/Failed to get image from provider/)
            contract.gridView = true
            testHooks.setFiles(400)
            testHooks.setWindowThumbnails(0, 400, 40, 30)
            let grid = view()
            for (let step = 1; step <= 8; ++step) {
                grid.contentY = step * 610
                grid.forceLayout()
                wait(0)
            }
            contract.gridView = false
            view()
            contract.gridView = true
            grid = view()
            let tile = entry(grid.shownRow + 1)
            tryCompare(find(tile, "thumbnail"), "status", Image.Ready)
            verify(find(tile, "thumbnail").source.toString().startsWith(
                "image://rowthumb/" + (grid.shownRow + 1) + "/"))
            // Rows that lose their pictures in view ask for nothing more.
            testHooks.setWindowThumbnails(0, 400, 0, 0)
            tryVerify(() => find(tile, "thumbnail").source.toString() === "")
        }

        // A picture that could not be had shows the type icon on a grey frame.
        function test_thumbnail_fallback_data() {
            return [
                { tag: "picture", width: 64, height: 200, picture: true },
                { tag: "nothing behind the flag", width: 0, height: 0, picture: false }
            ]
        }
        function test_thumbnail_fallback(data) {
            contract.gridView = true
            testHooks.setFiles(6)
            testHooks.setWindowThumbnails(2, 1, data.width, data.height)
            let tile = entry(2)
            let picture = find(tile, "thumbnail")
            if (data.picture) {
                tryCompare(picture, "status", Image.Ready)
                compare(picture.fillMode, Image.PreserveAspectCrop)
            } else {
                tryVerify(() => picture.status !== Image.Loading)
            }
            compare(picture.visible, data.picture)
            compare(find(tile, "typeIcon").active, !data.picture)
            compare(find(tile, "thumbnailFrame").color, Qt.color("#F0F0F0"))
            compare(find(entry(3), "thumbnailFrame").color, Qt.color("transparent"))
        }

        function test_previews_data() {
            return [
                { tag: "nothing", name: "", text: "", image: false, shown: ["emptyPreview"],
                  title: "选择文件以预览", hint: "" },
                { tag: "other type", name: "a.bin", text: "", image: false, shown: ["emptyPreview"],
                  title: "这种文件不能在这里预览", hint: "点“打开”用其他程序查看。" },
                // Still being read: no verdict yet; waiting on the disk: the wait, counted.
                { tag: "being read", name: "a.txt", text: "", image: false, loading: true, shown: ["emptyPreview"],
                  title: "", hint: "" },
                { tag: "waiting on the disk", name: "a.txt", text: "", image: false, loading: true,
                  wait: "正在等待磁盘响应…（7 秒）", shown: ["emptyPreview"], title: "正在等待磁盘响应…（7 秒）", hint: "" },
                { tag: "text", name: "a.txt", text: "<b>x</b> & <i>y</i>", image: false, shown: ["textPreview"] },
                { tag: "image", name: "a.jpg", text: "", image: true, picture: true, shown: ["imagePreview"] },
                { tag: "empty image", name: "a.jpg", text: "", image: true, picture: false, shown: ["imagePreview"] },
                { tag: "both", name: "a.jpg", text: "t", image: true, picture: true, shown: ["imagePreview", "textPreview"] }
            ]
        }
        function test_previews(data) {
            contract.previewLoading = data.loading ?? false
            contract.previewWait = data.wait ?? ""
            contract.previewName = data.name
            if (data.picture)
                testHooks.setPreviewPicture(400, 300)
            contract.previewIsImage = data.image
            contract.previewText = data.text
            for (let name of ["emptyPreview", "textPreview", "imagePreview"])
                compare(find(page, name).active, data.shown.includes(name), name)
            if (data.title !== undefined) {
                let empty = find(page, "emptyPreview").item
                compare(find(empty, "emptyTitle").text, data.title)
                compare(find(empty, "emptyHint").text, data.hint)
            }
            if (data.text !== "") {
                let text = find(find(page, "textPreview").item, "previewText")
                compare(text.text, data.text)
                compare(text.textFormat, Text.PlainText)
                compare(text.font.pixelSize, 12)
                // Monospaced: narrow and wide letters take the same room.
                narrow.font = text.font
                wide.font = text.font
                narrow.text = "iiiiiiii"
                wide.text = "MMMMMMMM"
                compare(narrow.advanceWidth, wide.advanceWidth)
            }
            if (data.image) {
                let image = find(page, "imagePreview").item
                tryVerify(() => image.status !== Image.Loading)
                compare(image.status, data.picture ? Image.Ready : Image.Null)
                compare(image.fillMode, Image.PreserveAspectFit)
            }
        }

        function test_long_text_is_cut_not_scrolled() {
            contract.previewName = "long.log"
            contract.previewText = "word ".repeat(3000)
            let text = find(find(page, "textPreview").item, "previewText")
            verify(text.truncated)
            verify(text.contentHeight <= text.height + 1)
        }

        function test_caption_and_location_data() {
            return [
                { tag: "details only", details: "JPEG 图像 · 4.1 MB", modified: "", line: "JPEG 图像 · 4.1 MB" },
                { tag: "time only", details: "", modified: "2026/10/18 16:24", line: " · 2026/10/18 16:24" },
                { tag: "both", details: "文件夹", modified: "2026/10/18", line: "文件夹 · 2026/10/18" }
            ]
        }
        function test_caption_and_location(data) {
            compare(find(page, "locationRow").active, false)
            compare(find(page, "selectedCaption").active, false)
            contract.previewName = "DSC_2041.JPG"
            contract.previewDetails = data.details
            contract.previewModified = data.modified
            contract.previewLocation = "E:\\DCIM\\" + "很长的文件夹名\\".repeat(20)
            let caption = find(page, "selectedCaption").item
            compare(find(caption, "captionDetails").text, data.line)
            let row = find(page, "locationRow").item
            verify(find(row, "locationLabel").width >= 48)
            verify(find(row, "locationPath").truncated)
            compare(find(row, "locationPath").textFormat, Text.PlainText)
        }

        // Pictures for review: the grid with thumbnails and the tree with three selected and
        // the text preview, at the window's two sizes, in Chinese and English.
        function test_pictures() {
            testHooks.setFiles(40)
            testHooks.setWindowThumbnails(0, 12, 300, 200)
            for (let i of [4, 5, 7])
                testHooks.setWindowRow(i, i === 4 ? "<b>x</b>" : longName, false, true)
            testHooks.setCrumbs(["全部", "DCIM", "100MEDIA"])
            contract.previewName = "<b>x</b>"
            contract.previewDetails = "文本文档 · 2 KB"
            contract.previewLocation = "E:\\DCIM\\100MEDIA"
            for (let language of [{ index: 0, tag: "zh" }, { index: 2, tag: "en" }]) {
                testHooks.setLanguage(language.index)
                for (let size of [{ w: 710, h: 486, tag: "1000" }, { w: 950, h: 626, tag: "1240" }]) {
                    page.width = size.w
                    page.height = size.h
                    contract.gridView = true
                    contract.previewText = ""
                    grabImage(page).save(testHooks.buildDir() + "/recovery-results-grid-" + size.tag + "-" + language.tag + ".png")
                    contract.gridView = false
                    contract.previewText = "<b>x</b> stays as typed\n" + "line of text ".repeat(200)
                    grabImage(page).save(testHooks.buildDir() + "/recovery-results-tree-" + size.tag + "-" + language.tag + ".png")
                }
            }
            testHooks.setLanguage(0)
        }
    }
}
