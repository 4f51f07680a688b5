// The results page's frame against the real contract object: the panes at the window's sizes,
// the session panels as their conditions change, the navigation and action rows, the header,
// the copy panels and the end-session link. Pictures go to the build folder for review.
import QtQuick
import QtTest
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 950
    height: 740

    ResultsBrowserPage {
        id: page
        width: 950
        height: 626
    }
    EndSessionButton { id: endSession; x: 0; y: 700; height: 30 }

    SignalSpy { id: upSpy; target: Globals.MainWindow; signalName: "goUp" }
    SignalSpy { id: openSpy; target: Globals.MainWindow; signalName: "openPreview" }
    SignalSpy { id: recoverSpy; target: Globals.MainWindow; signalName: "recoverSelected" }
    SignalSpy { id: resultFileSpy; target: Globals.MainWindow; signalName: "openResultFile" }
    SignalSpy { id: stopSpy; target: Globals.MainWindow; signalName: "cancelCopy" }
    SignalSpy { id: destinationSpy; target: Globals.MainWindow; signalName: "openDestination" }
    SignalSpy { id: reportSpy; target: Globals.MainWindow; signalName: "openReport" }
    SignalSpy { id: gridSpy; target: Globals.MainWindow; signalName: "setGridView" }
    SignalSpy { id: endSpy; target: Globals.MainWindow; signalName: "endSession" }

    TestCase {
        name: "ResultsPage"
        when: windowShown

        readonly property var contract: Globals.MainWindow

        function find(root, name) {
            let item = findChild(root, name)
            verify(item !== null, name)
            return item
        }
        function box(name) {
            let item = find(page, name)
            return item.mapToItem(page, 0, 0, item.width, item.height)
        }
        function panel(name) {
            return find(page, name).item
        }
        function init() {
            testHooks.setLanguage(0)
            page.width = 950
            page.height = 626
            contract.resultTitle = ""
            contract.resultSource = ""
            contract.resultFileCount = ""
            contract.resultFolder = ""
            contract.copying = false
            contract.copyResult = ""
            contract.copyClean = false
            contract.copyReportReady = false
            contract.copyStatus = ""
            contract.copyProgress = 0
            contract.copyIndeterminate = false
            contract.selectedCount = 0
            contract.gridView = false
            contract.listingStatus = ""
            contract.endSessionOpen = false
            contract.previewName = ""
            testHooks.setCrumbs([])
            for (let spy of [upSpy, openSpy, recoverSpy, resultFileSpy, stopSpy, destinationSpy, reportSpy, gridSpy, endSpy])
                spy.clear()
        }
        function setCategories(count) {
            let rows = []
            for (let i = 0; i < count; ++i) rows.push(["全部", "照片", "视频"][i] ?? "文档")
            testHooks.setCategories(rows)
        }
        function fullHeader() {
            contract.resultTitle = "从 相机 SD 卡 深度扫描找到的文件"
            contract.resultSource = "相机 SD 卡"
            contract.resultFileCount = "128 · 1.84 GB"
            contract.resultFolder = "D:\\Kestrelvane 恢复\\相机 SD 卡-carve-20261018.img"
        }

        // The panes share the width 1.2 to 0.8; the preview keeps at least 300 and the file
        // pane gives way. The page widths are those of the window at 1000, 1240 and wider.
        function test_pane_widths_data() {
            return [
                { tag: "1000x640", width: 710, height: 486, preview: 300 },
                { tag: "1240x780", width: 950, height: 626, preview: 380 },
                { tag: "1600x900", width: 1310, height: 746, preview: 524 },
                { tag: "narrow", width: 500, height: 486, preview: 300 }
            ]
        }
        function test_pane_widths(data) {
            page.width = data.width
            page.height = data.height
            waitForRendering(page)
            compare(box("previewPane").width, data.preview)
            compare(box("filePane").width, data.width - data.preview)
            compare(box("previewPane").x, data.width - data.preview)
            // Nothing open: the top column keeps only its padding.
            compare(box("panes").y, 28)
            compare(box("navigationRow").height, 36)
            compare(box("statusLine").height, 30)
            compare(box("statusLine").y + 30, data.height)
            compare(box("actionRow").y + 32, data.height - 16)
            compare(box("actionRow").width, data.preview - 32)
        }

        // Which panels the top column shows, in order, for each state.
        function test_top_column_panels_data() {
            return [
                { tag: "idle", title: "", copying: false, report: "", categories: 0, shown: [] },
                { tag: "header", title: "t", copying: false, report: "", categories: 1, shown: ["resultHeader"] },
                { tag: "copying", title: "t", copying: true, report: "旧的结果", categories: 0, shown: ["resultHeader", "copyProgressPanel"] },
                { tag: "report", title: "", copying: false, report: "恢复完成：3 个文件，1.2 MB。", categories: 0, shown: ["copyReportPanel"] },
                { tag: "all", title: "t", copying: false, report: "r", categories: 2, shown: ["resultHeader", "copyReportPanel", "categoryBar"] },
                { tag: "categories", title: "", copying: false, report: "", categories: 6, shown: ["categoryBar"] }
            ]
        }
        function test_top_column_panels(data) {
            contract.resultTitle = data.title
            contract.copying = data.copying
            contract.copyResult = data.report
            setCategories(data.categories)
            waitForRendering(page)
            let y = 16
            for (let name of ["resultHeader", "copyProgressPanel", "copyReportPanel", "categoryBar"]) {
                let shown = data.shown.indexOf(name) >= 0
                compare(panel(name) !== null && find(page, name).visible, shown, name)
                if (!shown) continue
                let b = box(name)
                compare(b.x, 18, name)
                compare(b.width, page.width - 36, name)
                compare(b.y, y, name)
                y += b.height + 12
            }
            compare(box("panes").y, data.shown.length === 0 ? 28 : y)
            setCategories(0)
        }

        // Back and up both go up; the action buttons act only with a selection and no copy.
        function test_navigation_raises_go_up_only() {
            mouseClick(find(page, "backButton"))
            mouseClick(find(page, "upButton"))
            compare(upSpy.count, 2)
            compare(openSpy.count + recoverSpy.count + gridSpy.count, 0)
            // A screen reader meets two named buttons; its press and the keys go up too.
            for (let language of [{ index: 0, names: ["后退", "上一级"] }, { index: 2, names: ["Back", "Up one level"] }]) {
                testHooks.setLanguage(language.index)
                for (let [i, name] of ["backButton", "upButton"].entries()) {
                    let button = find(page, name)
                    compare(button.Accessible.role, Accessible.Button, name)
                    compare(button.Accessible.name, language.names[i], name)
                }
            }
            testHooks.setLanguage(0)
            find(page, "backButton").Accessible.pressAction()
            find(page, "upButton").forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(upSpy.count, 4)
            upSpy.clear()
            testHooks.setCrumbs(["照片", "2026"])
            let crumbs = find(page, "crumbs")
            tryCompare(crumbs, "count", 2)
            compare(box("crumbs").x, 22 + 16 + 10 + 16 + 10)
            // The switch at the right end: choosing the grid writes the flag and raises it.
            let grid = find(page, "viewSwitch").children[1]
            mouseClick(grid)
            verify(contract.gridView)
            compare(gridSpy.count, 1)
            compare(gridSpy.signalArguments[0][0], true)
            compare(box("viewSwitch").x + box("viewSwitch").width, box("filePane").width - 22)
        }
        function test_action_buttons_data() {
            return [
                { tag: "nothing selected", count: 0, copying: false, enabled: false },
                { tag: "negative", count: -1, copying: false, enabled: false },
                { tag: "one", count: 1, copying: false, enabled: true },
                { tag: "three while copying", count: 3, copying: true, enabled: false }
            ]
        }
        function test_action_buttons(data) {
            contract.selectedCount = data.count
            contract.copying = data.copying
            let open = find(page, "openButton")
            let recover = find(page, "recoverButton")
            for (let button of [open, recover]) {
                compare(button.enabled, data.enabled)
                compare(button.opacity, data.enabled ? 1 : 0.55)
                mouseClick(button)
                button.Accessible.pressAction()
            }
            compare(openSpy.count, data.enabled ? 2 : 0)
            compare(recoverSpy.count, data.enabled ? 2 : 0)
            compare(open.text, "打开")
            compare(recover.text, "恢复到…")
            // The two share the row.
            compare(open.width, recover.width)
            compare(open.width + 8 + recover.width, find(page, "actionRow").width)
        }
        function test_status_line_shows_the_workers_text() {
            contract.listingStatus = "96 个项目    选中 1 个项目  4.1 MB"
            compare(find(page, "statusLine").text, "96 个项目    选中 1 个项目  4.1 MB")
            contract.listingStatus = ""
            compare(box("statusLine").height, 30)
        }

        // The header: its rows only with values, the folder row opens the results file.
        function test_header_rows_data() {
            return [
                { tag: "title only", source: "", count: "", folder: "", rows: [] },
                { tag: "read-only volume", source: "KINGSTON (K:)", count: "", folder: "", rows: ["sourceRow"] },
                { tag: "scan results", source: "相机 SD 卡", count: "128 · 1.84 GB", folder: "D:\\r.img", rows: ["sourceRow", "fileCountRow", "folderRow"] }
            ]
        }
        function test_header_rows(data) {
            contract.resultTitle = "从 相机 SD 卡 深度扫描找到的文件"
            contract.resultSource = data.source
            contract.resultFileCount = data.count
            contract.resultFolder = data.folder
            let header = panel("resultHeader")
            for (let name of ["sourceRow", "fileCountRow", "folderRow"])
                compare(find(header, name).item !== null, data.rows.indexOf(name) >= 0, name)
            if (data.rows.length === 0)
                tryCompare(header, "height", 88)
            compare(find(header, "badge").badgeText, "只读")
        }
        function test_header_folder_link_and_plain_text() {
            fullHeader()
            contract.resultTitle = "<b>从</b> " + "很长的标题".repeat(40)
            let header = panel("resultHeader")
            let title = find(header, "title")
            compare(title.textFormat, Text.PlainText)
            tryVerify(() => title.truncated)
            let badge = find(header, "badge")
            verify(badge.mapToItem(header, 0, 0).x + badge.width <= header.width - 20)
            let link = find(find(header, "folderRow").item, "link")
            mouseClick(link, 5, link.height / 2)
            mouseClick(link, 5, link.height / 2)
            compare(resultFileSpy.count, 2)
            contract.resultTitle = ""
            compare(panel("resultHeader"), null)
        }

        // The copy progress panel: the bar and text follow the copy; "停止" raises the stop
        // each press.
        function test_copy_progress_panel() {
            contract.copying = true
            contract.copyIndeterminate = true
            contract.copyStatus = "正在列出要恢复的文件…"
            let progress = panel("copyProgressPanel")
            let bar = find(progress, "progressBar")
            verify(bar.indeterminate)
            tryCompare(find(progress, "detail"), "lineCount", 1)
            let oneLine = progress.height
            contract.copyIndeterminate = false
            contract.copyProgress = 1.4
            compare(findChild(bar, "bar").width, bar.width)
            contract.copyStatus = "12 / 40 个文件 · 180 MB / 1.84 GB · 24.0 MB/秒\nD:\\" + "很长的路径/".repeat(40) + "DSC_2041.JPG"
            tryVerify(() => find(progress, "detail").lineCount > 2)
            tryVerify(() => progress.height > oneLine)
            tryCompare(find(page, "copyProgressPanel"), "height", progress.height)
            let stop = find(progress, "stopButton")
            compare(stop.text, "停止")
            mouseClick(stop)
            mouseClick(stop)
            stop.Accessible.pressAction()
            compare(stopSpy.count, 3)
            // The spacer and the button share the room: the button grows past its 100.
            tryVerify(() => stop.width > stop.preferredWidth)
            compare(stop.mapToItem(progress, 0, 0).x + stop.width, progress.width - 14)
            page.width = 300
            verify(stop.width >= stop.minimumWidth)
            // The copy ends: the bar is hidden, not taken away, and still reads its last value.
            contract.copying = false
            wait(0)
            compare(panel("copyProgressPanel"), progress)
            verify(!find(page, "copyProgressPanel").visible)
            compare(bar.value, 100)
            contract.copying = true
            verify(find(page, "copyProgressPanel").visible)
            contract.copying = false
        }

        // The report: green only for a clean copy; "查看报告" only with a report.
        function test_copy_report_data() {
            return [
                { tag: "clean with report", clean: true, report: true, kind: "ok" },
                { tag: "stopped", clean: false, report: true, kind: "warn" },
                { tag: "failed without report", clean: false, report: false, kind: "warn" }
            ]
        }
        function test_copy_report(data) {
            contract.copyResult = "恢复已停止：已恢复 3 个文件。再次选择同一位置会接着恢复。"
            contract.copyClean = data.clean
            contract.copyReportReady = data.report
            let report = panel("copyReportPanel")
            compare(report.kind, data.kind)
            compare(find(report, "message").textFormat, Text.PlainText)
            let action = find(report, "action")
            compare(action.children[0].text, "打开文件夹")
            mouseClick(action)
            mouseClick(action)
            compare(destinationSpy.count, 2)
            let second = findChild(report, "secondAction")
            compare(second !== null, data.report)
            if (second) {
                compare(second.children[0].text, "查看报告")
                mouseClick(second)
                compare(reportSpy.count, 1)
            }
            // A copy starting removes the report; its end brings it back.
            contract.copying = true
            compare(panel("copyReportPanel"), null)
            contract.copying = false
            verify(panel("copyReportPanel") !== null)
        }

        // The end-session link only opens the question.
        function test_end_session_link_opens_the_question() {
            mouseClick(endSession)
            mouseClick(endSession)
            verify(contract.endSessionOpen)
            compare(endSpy.count, 0)
        }

        // Pictures for review: the browser with its header, a copy running, a clean and a
        // failed copy's report; at the window's two sizes, in Chinese and English.
        function test_pictures() {
            testHooks.setFiles(12)
            testHooks.setCrumbs(["相机 SD 卡", "照片"])
            contract.selectedCount = 1
            setCategories(3)
            for (let language of [{ index: 0, tag: "zh" }, { index: 2, tag: "en" }]) {
                testHooks.setLanguage(language.index)
                fullHeader()
                contract.listingStatus = "12 个项目    选中 1 个项目  4.1 MB"
                for (let size of [{ w: 710, h: 486, tag: "1000" }, { w: 950, h: 626, tag: "1240" }]) {
                    page.width = size.w
                    page.height = size.h
                    host.width = size.w
                    host.height = size.h
                    contract.copying = false
                    contract.copyResult = ""
                    waitForRendering(page)
                    grabImage(page).save(testHooks.buildDir() + "/recovery-results-header-" + size.tag + "-" + language.tag + ".png")
                    contract.copying = true
                    contract.copyIndeterminate = false
                    contract.copyProgress = 0.38
                    contract.copyStatus = "12 / 40 个文件 · 180 MB / 1.84 GB · 24.0 MB/秒\n照片/DSC_2041.JPG"
                    waitForRendering(page)
                    grabImage(page).save(testHooks.buildDir() + "/recovery-results-copying-" + size.tag + "-" + language.tag + ".png")
                    contract.copying = false
                    contract.copyResult = "恢复完成：40 个文件，1.84 GB。"
                    contract.copyClean = true
                    contract.copyReportReady = true
                    waitForRendering(page)
                    grabImage(page).save(testHooks.buildDir() + "/recovery-results-clean-" + size.tag + "-" + language.tag + ".png")
                    contract.copyResult = "恢复完成：40 个文件，1.84 GB。 2 个失败，0 个校验不一致，详见报告。"
                    contract.copyClean = false
                    waitForRendering(page)
                    grabImage(page).save(testHooks.buildDir() + "/recovery-results-failed-" + size.tag + "-" + language.tag + ".png")
                }
            }
            testHooks.setLanguage(0)
            setCategories(0)
            testHooks.setFiles(0)
        }
    }
}
