// The scan side of the window against the real contract object: the results tiles, the start
// bar, the read-only card, the scan progress page with the partition finder, and the shared
// secondary push button. Pictures of them go to the build folder for review.
import QtQuick
import QtQuick.Layouts
import QtTest
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 1240
    height: 900

    Column {
        id: diskBlocks
        x: 18
        y: 10
        width: 914
        spacing: 14
        ReadOnlyOpenCard { id: card; width: parent.width }
        ScanStartPage { id: start; width: parent.width; height: 40 }
    }
    Row {
        id: tiles
        x: 18
        y: 140
        spacing: 2
        RecoverBar { id: recover; width: Layout.preferredWidth }
        ResultFolderButton { id: folder; width: Layout.preferredWidth }
    }
    ScanProgressPage {
        id: page
        y: 230
        width: 950
        height: 560
    }
    SecondaryButton { id: button; x: 1000; y: 10; width: preferredWidth; text: "停止" }

    SignalSpy { id: startSpy; target: Globals.MainWindow; signalName: "startScan" }
    SignalSpy { id: cancelSpy; target: Globals.MainWindow; signalName: "cancelScan" }
    SignalSpy { id: foundSpy; target: Globals.MainWindow; signalName: "openFound" }
    SignalSpy { id: selectedSpy; target: Globals.MainWindow; signalName: "recoverSelected" }
    SignalSpy { id: allSpy; target: Globals.MainWindow; signalName: "recoverAll" }
    SignalSpy { id: workspaceSpy; target: Globals.MainWindow; signalName: "openWorkspace" }
    SignalSpy { id: clickSpy; target: button; signalName: "clicked" }

    TestCase {
        name: "ScanPages"
        when: windowShown

        readonly property var contract: Globals.MainWindow
        readonly property var threePartitions: [
            "NTFS “系统” · 起始位置 1.00 MB · 237 GB",
            "FAT32 “相机” · 起始位置 237 GB · 64.0 GB",
            "Ext4 · 起始位置 301 GB"
        ]

        function find(root, name) {
            let item = findChild(root, name)
            verify(item !== null, name)
            return item
        }
        function init() {
            testHooks.setLanguage(0)
            contract.busy = false
            contract.copying = false
            contract.selectedCount = 0
            contract.scanMethod = 0
            contract.scanMethodName = "找回误删"
            contract.scanTitle = "正在深度扫描 相机 SD 卡…"
            contract.scanSubtitle = "要找：照片、视频 · 只读读取 相机 SD 卡，结果写到 D:\\Kestrelvane 恢复"
            contract.scanStatus = "正在启动…"
            contract.scanProgressText = ""
            contract.scanFoundText = ""
            contract.scanProgress = 0
            contract.scanIndeterminate = true
            contract.scanFinishing = false
            testHooks.setFoundPartitions([])
            page.width = 950
            page.height = 560
            for (let spy of [startSpy, cancelSpy, foundSpy, selectedSpy, allSpy, workspaceSpy, clickSpy])
                spy.clear()
        }

        // The recover tile's label and callback follow the selection count; a copy greys it.
        function test_recover_tile_by_selection_data() {
            return [
                { tag: "none", count: 0, label: "恢复此文件夹", selected: 0, all: 1 },
                { tag: "negative", count: -2, label: "恢复此文件夹", selected: 0, all: 1 },
                { tag: "one", count: 1, label: "恢复所选 (1)", selected: 1, all: 0 },
                { tag: "many", count: 1234, label: "恢复所选 (1234)", selected: 1, all: 0 }
            ]
        }
        function test_recover_tile_by_selection(data) {
            contract.selectedCount = data.count
            compare(recover.text, data.label)
            mouseClick(recover)
            compare(selectedSpy.count, data.selected)
            compare(allSpy.count, data.all)
            // A press released outside the tile raises nothing.
            mousePress(recover, 10, 10)
            mouseMove(recover, 10, 200)
            mouseRelease(recover, 10, 200)
            compare(selectedSpy.count + allSpy.count, 1)
        }
        function test_recover_tile_inert_while_copying() {
            contract.selectedCount = 3
            contract.copying = true
            mouseMove(recover, 20, 20)
            verify(!recover.enabled)
            compare(find(recover, "tileIcon").color, "#8a8a8a")
            tryCompare(find(recover, "tileIcon"), "size", 25)
            tryCompare(recover, "color", "#00000000")
            mouseClick(recover)
            recover.Accessible.pressAction()
            compare(selectedSpy.count + allSpy.count, 0)
            mouseClick(folder)
            compare(workspaceSpy.count, 1)
            contract.copying = false
            recover.Accessible.pressAction()
            compare(selectedSpy.count, 1)
        }

        // The start bar's label names the chosen method; a press while preparing raises nothing.
        function test_start_label_by_method_data() {
            return [
                { tag: "deleted", name: "找回误删", label: "开始找回误删" },
                { tag: "deep", name: "深度扫描", label: "开始深度扫描" },
                { tag: "partitions", name: "找回分区", label: "开始找回分区" },
                { tag: "read-only", name: "只读打开", label: "开始只读打开" }
            ]
        }
        function test_start_label_by_method(data) {
            // The window binds the name to `scanMethod`; the bar shows the name.
            contract.scanMethodName = data.name
            let button = find(start, "startButton")
            compare(find(start, "startLabel").text, data.label)
            compare(button.Accessible.name, data.label)
            tryCompare(button, "width", 200)
            compare(button.x + button.width, start.width)
        }
        function test_start_once_per_start_even_on_double_click() {
            // As the application does: the handler sets busy before the worker answers.
            let handler = () => { contract.busy = true }
            contract.startScan.connect(handler)
            let button = find(start, "startButton")
            mouseDoubleClickSequence(button)
            mouseClick(button)
            button.Accessible.pressAction()
            contract.startScan.disconnect(handler)
            compare(startSpy.count, 1)
            compare(find(start, "startLabel").text, "正在准备…")
            compare(button.color, "#ecc999")
            compare(button.Accessible.name, "开始找回误删")
            // A refused start clears busy: the idle look returns and a press starts again.
            contract.busy = false
            compare(button.color, "#e3a03c")
            mousePress(button)
            compare(button.color, "#d9932f")
            mouseRelease(button)
            compare(startSpy.count, 2)
        }
        function test_start_button_grows_with_a_long_name() {
            testHooks.setLanguage(2)
            contract.scanMethodName = "Undelete"
            let label = find(start, "startLabel")
            compare(label.text, "Start Undelete")
            contract.scanMethodName = "A very long translated name of the recovery method"
            let button = find(start, "startButton")
            tryVerify(() => button.width > 200)
            verify(label.mapToItem(button, 0, 0).x + label.width <= button.width - 24 + 1)
        }

        // The read-only card: selected only for method 3; a click chooses it and keeps the
        // deep scan's file types.
        function test_read_only_card_border_data() {
            return [0, 1, 2, 3, 4].map(m => ({ tag: "method " + m, method: m, border: m === 3 ? 2 : 1 }))
        }
        function test_read_only_card_border(data) {
            contract.scanMethod = data.method
            compare(card.border.width, data.border)
            compare(card.border.color, data.border === 2 ? "#e8a33c" : "#14000000")
        }
        function test_read_only_card_click_and_height() {
            contract.scanMethod = 1
            contract.carvePhotos = false
            mouseClick(card)
            compare(contract.scanMethod, 3)
            verify(!contract.carvePhotos)
            contract.carvePhotos = true
            mouseClick(card)
            compare(contract.scanMethod, 3)
            contract.scanMethod = 0
            card.Accessible.pressAction()
            compare(contract.scanMethod, 3)
            compare(card.Accessible.name, "只读打开磁盘")
            // Wide: one line, 52 high, the icon 8 below the top.
            diskBlocks.width = 1200
            waitForRendering(card)
            compare(card.height, 52)
            compare(find(card, "folderIcon").mapToItem(card, 0, 0).y, 8)
            // Narrow: the hint wraps and the card grows; the icon stays at the top.
            diskBlocks.width = 420
            waitForRendering(card)
            let hint = find(card, "hint")
            verify(hint.lineCount > 1, hint.lineCount)
            compare(card.height, Math.max(52, Math.ceil(hint.implicitHeight) + 16))
            compare(find(card, "folderIcon").mapToItem(card, 0, 0).y, 8)
            diskBlocks.width = 914
        }

        // The progress page at the start of a scan, then running, then ended.
        function test_progress_page_follows_the_scan() {
            let bar = find(page, "progressBar")
            verify(bar.indeterminate)
            compare(find(page, "status").text, "正在启动…")
            compare(find(page, "found").text, "")
            verify(find(page, "found").height > 0)
            verify(find(page, "stopButton").item !== null)
            compare(find(page, "partitionFinder").item, null)
            // The card keeps its height while the texts arrive.
            let cardHeight = find(page, "progressCard").height
            contract.scanIndeterminate = false
            contract.scanProgress = 0.42
            contract.scanStatus = "已读 1.20 GB / 2.86 GB（42%） · 剩余约 3 分钟"
            contract.scanProgressText = "已用 2 分 10 秒"
            contract.scanFoundText = "已找到 312 个文件（1.02 GB）"
            compare(find(page, "progressCard").height, cardHeight)
            verify(!bar.indeterminate)
            compare(findChild(bar, "bar").width, Math.round(bar.width * 0.42 * 100) / 100)
            let elapsed = find(page, "elapsed")
            compare(elapsed.mapToItem(page, 0, 0).x + elapsed.width, 950 - 36)
            // Out of range is drawn clamped; the sweep ignores the value.
            contract.scanProgress = 1.7
            compare(findChild(bar, "bar").width, bar.width)
            contract.scanFinishing = true
            compare(find(page, "stopButton").item, null)
            verify(find(page, "titleColumn").width > 0)
            contract.scanFinishing = false
            verify(find(page, "stopButton").item !== null)
        }
        function test_stop_raises_cancel_per_press_and_none_after_the_end() {
            let stop = find(page, "stopButton").item
            compare(stop.text, "停止扫描")
            mouseClick(stop)
            mouseClick(stop)
            stop.Accessible.pressAction()
            compare(cancelSpy.count, 3)
            mousePress(stop)
            mouseMove(stop, 5, 200)
            mouseRelease(stop, 5, 200)
            compare(cancelSpy.count, 3)
            contract.scanFinishing = true
            compare(find(page, "stopButton").item, null)
            mouseClick(find(page, "headerRow"), find(page, "headerRow").width - 20, 18)
            compare(cancelSpy.count, 3)
        }
        function test_long_titles_wrap_beside_the_whole_stop_button() {
            contract.scanTitle = "正在深度扫描 " + "很长的磁盘名称".repeat(20) + "…"
            let title = find(page, "title")
            verify(title.lineCount > 1)
            verify(title.contentWidth <= title.width + 1)
            let stop = find(page, "stopButton").item
            verify(find(page, "titleColumn").width + 48 <= stop.mapToItem(page, 0, 0).x - 18)
            compare(stop.width, stop.preferredWidth)
        }

        // The partition finder: one row per caption, "打开" raises its row's index.
        function test_partition_finder_rows_and_open_data() {
            return [0, 1, 2].map(k => ({ tag: "row " + k, row: k }))
        }
        function test_partition_finder_rows_and_open(data) {
            testHooks.setFoundPartitions(threePartitions)
            let finder = find(page, "partitionFinder").item
            verify(finder !== null)
            let rows = find(finder, "rows")
            tryCompare(rows, "count", 3)
            waitForRendering(page)
            let row = rows.itemAtIndex(data.row)
            compare(find(row, "caption").text, threePartitions[data.row])
            let open = find(row, "openButton")
            compare(open.text, "打开")
            // Every row's button has one width, whatever its caption's; the icon stands centred.
            compare(open.width, Math.floor(open.preferredWidth))
            let icon = find(row, "icon")
            compare(icon.y + icon.height / 2, row.height / 2)
            mouseClick(open)
            compare(foundSpy.count, 1)
            compare(foundSpy.signalArguments[0][0], data.row)
            // Released outside the button: nothing.
            mousePress(open)
            mouseMove(open, open.width / 2, -30)
            mouseRelease(open, open.width / 2, -30)
            compare(foundSpy.count, 1)
            open.Accessible.pressAction()
            compare(foundSpy.count, 2)
        }
        function test_partition_finder_place_and_plain_captions() {
            compare(find(page, "partitionFinder").item, null)
            testHooks.setFoundPartitions(["<b>NTFS</b> “<i>x</i>” · 起始位置 1.00 MB"])
            let finder = find(page, "partitionFinder").item
            verify(finder !== null)
            waitForRendering(page)
            let cardBox = find(page, "progressCard")
            let finderTop = find(page, "partitionFinder").mapToItem(page, 0, 0).y
            compare(finderTop, cardBox.mapToItem(page, 0, 0).y + cardBox.height + 14)
            compare(find(page, "hintRow").mapToItem(page, 0, 0).y, finderTop + finder.height + 14)
            let rows = find(finder, "rows")
            tryVerify(() => rows.itemAtIndex(0) !== null)
            let caption = find(rows.itemAtIndex(0), "caption")
            compare(caption.textFormat, Text.PlainText)
            compare(caption.text, "<b>NTFS</b> “<i>x</i>” · 起始位置 1.00 MB")
            compare(finder.height, 16 + 40 + find(finder, "note").implicitHeight)
            // The button keeps its minimum and the caption is cut on a long line.
            testHooks.setFoundPartitions(["NTFS “" + "非常长的卷标".repeat(40) + "” · 起始位置 1.00 MB"])
            let row = rows.itemAtIndex(0)
            compare(find(row, "caption").lineCount, 1)
            verify(find(row, "caption").truncated)
            verify(find(row, "openButton").width >= find(row, "openButton").minimumWidth)
            testHooks.setFoundPartitions([])
            compare(find(page, "partitionFinder").item, null)
        }
        function test_partition_finder_scrolls_when_it_does_not_fit() {
            let many = []
            for (let i = 0; i < 30; ++i) many.push("NTFS · 起始位置 " + (i + 1) + ".00 GB")
            testHooks.setFoundPartitions(many)
            // The page area of a 1000 x 640 window with both banners shown.
            page.width = 710
            page.height = 330
            let finder = find(page, "partitionFinder").item
            let rows = find(finder, "rows")
            tryCompare(rows, "count", 30)
            waitForRendering(page)
            // The note and the hint stay on the page; the rows scroll.
            verify(rows.height < rows.contentHeight)
            verify(rows.interactive)
            let hint = find(page, "hintRow")
            verify(hint.mapToItem(page, 0, 0).y + hint.height <= page.height - 16 + 1)
            verify(rows.height >= 40, rows.height)
            let note = find(finder, "note")
            compare(note.mapToItem(finder, 0, 0).y, rows.y + rows.height)
            grabImage(page).save(testHooks.buildDir() + "/recovery-scan-partitions-scrolling.png")
            rows.positionViewAtEnd()
            tryVerify(() => rows.itemAtIndex(29) !== null)
            // Another report of the search keeps the rows that stayed the same.
            let first = rows.itemAtIndex(29)
            testHooks.setFoundPartitions(many.concat(["FAT32 · 起始位置 40.0 GB"]))
            compare(rows.itemAtIndex(29), first)
        }

        // The shared secondary push button: its width rule, looks and guard.
        function test_secondary_button() {
            let label = find(button, "label")
            let labelWidth = button.labelWidth
            compare(button.minimumWidth, Math.min(labelWidth + 20, 68))
            compare(button.preferredWidth, Math.max(labelWidth + 32, 100))
            compare(button.height, 32)
            compare(find(button, "bottomShade").y, 31)
            compare(find(button, "bottomShade").width, button.width - 8)
            compare(find(button, "face").color, "#ffffff")
            mouseMove(button, 10, 10)
            tryCompare(find(button, "face"), "color", "#fafafa")
            mousePress(button, 10, 10)
            compare(find(button, "face").color, "#f2f2f2")
            mouseRelease(button, 10, 10)
            compare(clickSpy.count, 1)
            button.enabled = false
            compare(button.opacity, 0.55)
            compare(find(button, "face").color, "#ffffff")
            mouseClick(button)
            button.Accessible.pressAction()
            compare(clickSpy.count, 1)
            button.enabled = true
            button.text = "A label far too long for a narrow button"
            button.width = button.minimumWidth
            compare(button.minimumWidth, 68)
            verify(label.truncated)
            button.text = "停止"
            button.width = Qt.binding(() => button.preferredWidth)
        }

        // Pictures for review: the disk page's blocks for each method, the running scan in both
        // bar modes, and the partition search with three found partitions; in Chinese and English.
        function test_pictures() {
            for (let language of [{ index: 0, tag: "zh" }, { index: 2, tag: "en" }]) {
                testHooks.setLanguage(language.index)
                let names = language.index === 0 ? ["找回误删", "深度扫描", "找回分区", "只读打开"]
                                                  : ["Undelete", "Deep scan", "Find partitions", "Open read-only"]
                for (let m = 0; m < 4; ++m) {
                    contract.scanMethod = m
                    contract.scanMethodName = names[m]
                    waitForRendering(diskBlocks)
                    grabImage(diskBlocks).save(testHooks.buildDir() + "/recovery-scan-start-" + m + "-" + language.tag + ".png")
                }
                contract.scanIndeterminate = true
                contract.scanStatus = language.index === 0 ? "正在启动…" : "Starting…"
                waitForRendering(page)
                grabImage(page).save(testHooks.buildDir() + "/recovery-scan-sweep-" + language.tag + ".png")
                contract.scanIndeterminate = false
                contract.scanProgress = 0.42
                contract.scanStatus = "已读 1.20 GB / 2.86 GB（42%） · 剩余约 3 分钟"
                contract.scanProgressText = "已用 2 分 10 秒"
                contract.scanFoundText = "已找到 312 个文件（1.02 GB）"
                waitForRendering(page)
                grabImage(page).save(testHooks.buildDir() + "/recovery-scan-running-" + language.tag + ".png")
                contract.scanTitle = "正在查找 相机 SD 卡 上丢失的分区…"
                contract.scanStatus = "已检查 96.0 GB / 238 GB"
                contract.scanFoundText = "找到 3 个可能的分区"
                testHooks.setFoundPartitions(threePartitions)
                waitForRendering(page)
                grabImage(page).save(testHooks.buildDir() + "/recovery-scan-partitions-" + language.tag + ".png")
                testHooks.setFoundPartitions([])
            }
            testHooks.setLanguage(0)
            mouseMove(recover, 20, 20)
            waitForRendering(tiles)
            grabImage(tiles).save(testHooks.buildDir() + "/recovery-scan-tiles.png")
        }
    }
}
