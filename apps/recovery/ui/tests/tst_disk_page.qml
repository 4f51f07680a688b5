// The sidebar's disk list and the disk page against the real contract object: the sections
// and their guards, the badge and eject parts, the banners, the page's blocks, the details and
// the method cards; pictures of the page in two languages and two sizes go to the build folder.
import QtQuick
import QtTest
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 1240
    height: 780

    WindowContent {
        id: content
        anchors.fill: parent
    }
    StepIndicator {
        id: marks
        opacity: 0
        height: 44
        steps: ["一", "二", "三"]
    }

    SignalSpy { id: selectDiskSpy; target: Globals.MainWindow; signalName: "selectDisk" }
    SignalSpy { id: selectResultSpy; target: Globals.MainWindow; signalName: "selectResult" }
    SignalSpy { id: downloadSpy; target: Globals.MainWindow; signalName: "downloadUpdate" }
    SignalSpy { id: laterSpy; target: Globals.MainWindow; signalName: "updateLater" }
    SignalSpy { id: dismissSpy; target: Globals.MainWindow; signalName: "dismissError" }
    SignalSpy { id: actionSpy; target: Globals.MainWindow; signalName: "runErrorAction" }
    SignalSpy { id: openWorkspaceSpy; target: Globals.MainWindow; signalName: "openWorkspace" }
    SignalSpy { id: chooseWorkspaceSpy; target: Globals.MainWindow; signalName: "chooseWorkspace" }

    TestCase {
        id: test
        name: "DiskPage"
        when: windowShown

        readonly property var contract: Globals.MainWindow
        readonly property var fullDetails: ({
            name: "相机 SD 卡", kind: "可移动磁盘", connection: "USB · 磁盘 1 · 只读接入",
            accessState: "ro", fileSystem: "exFAT", volumeLine: "exFAT · 64 GB", capacity: "64 GB",
            used: "28.4 GB", free: "35.6 GB", usedFraction: 0.44, noteTitle: "提示",
            note: "结果不能放在这块可移动磁盘上", flag: true
        })

        function find(name, from) {
            let item = findChild(from ?? content, name)
            verify(item !== null, name)
            return item
        }
        function maybe(name, from) {
            return findChild(from ?? content, name)
        }
        function box(item, to) {
            return item.mapToItem(to ?? content, 0, 0, item.width, item.height)
        }
        function page() {
            return find("diskPage").item
        }
        function disk(name, held, more) {
            let row = { displayName: name, detailText: "USB · 8 GB", otherDisk: held, unavailable: held }
            for (let key in more ?? {}) row[key] = more[key]
            return row
        }
        function rows(pattern) {
            // "o" an ordinary disk, "h" one held elsewhere
            return pattern.split("").map((c, i) => disk("磁盘 " + i, c === "h"))
        }

        function init() {
            host.width = 1240
            host.height = 780
            testHooks.setLanguage(0)
            contract.page = 0
            contract.selectedDisk = -1
            contract.selectedResult = -1
            contract.errorText = ""
            contract.errorAction = ""
            contract.updateVersion = ""
            contract.engineStatus = ""
            contract.copying = false
            contract.scanMethod = 0
            for (let flag of ["carvePhotos", "carveVideos", "carveMusic", "carveDocuments", "carveArchives"])
                contract[flag] = true
            testHooks.setDiskDetails({})
            contract.resultsFolder = ""
            contract.resultsFolderNote = ""
            testHooks.setDiskRows([])
            testHooks.setFoundRows([])
            for (let spy of [selectDiskSpy, selectResultSpy, downloadSpy, laterSpy, dismissSpy,
                             actionSpy, openWorkspaceSpy, chooseWorkspaceSpy])
                spy.clear()
        }

        // The two disk sections: which rows show where, and "其他磁盘" above each run of held
        // disks.
        function test_sidebar_sections_data() {
            return [
                { tag: "empty", pattern: "", hint: true, headers: [] },
                { tag: "all held", pattern: "hhh", hint: false, headers: [0] },
                { tag: "held, ordinary, held", pattern: "hoh", hint: false, headers: [0, 2] },
                { tag: "alternating", pattern: "ohoh", hint: false, headers: [1, 3] },
                { tag: "held run last", pattern: "oohh", hint: false, headers: [2] }
            ]
        }
        function test_sidebar_sections(data) {
            testHooks.setDiskRows(rows(data.pattern))
            waitForRendering(content)
            compare(find("emptyDiskHint").item !== null, data.hint)
            for (let i = 0; i < data.pattern.length; ++i) {
                let held = data.pattern[i] === "h"
                let header = data.headers.includes(i)
                compare(find("ordinaryDiskRow" + i).height, held ? 0 : 58, "row " + i)
                compare(find("ordinaryDiskRow" + i).item !== null, !held, "row " + i)
                compare(find("diskGroup" + i).height, (header ? 38 : 0) + (held ? 58 : 0), "group " + i)
                compare(find("otherDisksHeader", find("diskGroup" + i)).item !== null, header, "header " + i)
            }
            if (data.hint) {
                let hint = find("emptyDiskHint")
                compare(box(hint, find("sidebarList")).x, 16)
                compare(box(hint, find("sidebarList")).y, 38)
                compare(hint.item.text, "插入 U 盘、SD 卡或移动硬盘，\n它会出现在这里。")
                compare(hint.item.lineCount, 2)
                compare(hint.item.padding, 0)
            }
        }

        // A row changed in place moves the header with it: shown once per run, never twice.
        function test_other_disks_header_follows_row_changes() {
            let steps = [["hh", [0]], ["oh", [1]], ["hh", [0]], ["ho", [0]], ["hoh", [0, 2]], ["hhh", [0]]]
            for (let [pattern, headers] of steps) {
                testHooks.setDiskRows(rows(pattern))
                for (let i = 0; i < pattern.length; ++i)
                    compare(find("otherDisksHeader", find("diskGroup" + i)).item !== null,
                            headers.includes(i), pattern + " " + i)
            }
        }

        function test_rows_select_and_ignore_presses_while_copying() {
            testHooks.setDiskRows(rows("oh"))
            waitForRendering(content)
            let ordinary = find("ordinaryDiskRow0").item
            let held = find("heldDiskRow", find("diskGroup1")).item
            for (let index of [-1, 2, 7]) {
                contract.selectedDisk = index
                verify(!ordinary.selected && !held.selected, index)
            }
            contract.selectedDisk = 1
            verify(held.selected && !ordinary.selected)
            mouseClick(ordinary, 100, 20)
            mouseClick(held, 100, 20)
            compare(selectDiskSpy.count, 2)
            compare(selectDiskSpy.signalArguments[0][0], 0)
            compare(selectDiskSpy.signalArguments[1][0], 1)
            contract.copying = true
            mouseClick(ordinary, 100, 20)
            mouseClick(held, 100, 20)
            compare(selectDiskSpy.count, 2)
            contract.copying = false
            mouseClick(held, 100, 20)
            compare(selectDiskSpy.count, 3)
            compare(selectDiskSpy.signalArguments[2][0], 1)
        }

        function test_found_rows_guards_and_selection() {
            compare(find("foundResultsHeader").item, null)
            testHooks.setFoundRows([{ displayName: "深度扫描结果", detailText: "2026/10/18" }])
            let header = find("foundResultsHeader")
            verify(header.item !== null)
            compare(header.height, 38)
            let row = find("foundResultRow0")
            contract.selectedResult = 0
            for (let p of [0, 1]) {
                contract.page = p
                verify(!row.selected, p)
            }
            contract.page = 1
            mouseClick(row, 100, 20)
            compare(selectResultSpy.count, 0)
            contract.page = 2
            verify(row.selected)
            contract.copying = true
            mouseClick(row, 100, 20)
            compare(selectResultSpy.count, 0)
            contract.copying = false
            contract.page = 0
            mouseClick(row, 100, 20)
            compare(selectResultSpy.count, 1)
            compare(selectResultSpy.signalArguments[0][0], 0)
        }

        // The row's trailing part: the badge wins over the eject button.
        function test_badge_and_eject_data() {
            return [
                { tag: "badge and ejectable", badge: "使用中", ejectable: true, pill: true, eject: false },
                { tag: "ejectable", badge: "", ejectable: true, pill: false, eject: true },
                { tag: "neither", badge: "", ejectable: false, pill: false, eject: false },
                { tag: "long badge", badge: "由另一个程序使用中，请稍候", ejectable: false, pill: true, eject: false }
            ]
        }
        function test_badge_and_eject(data) {
            testHooks.setDiskRows([disk("KINGSTON", false, { badgeText: data.badge, ejectable: data.ejectable })])
            waitForRendering(content)
            let item = find("ordinaryDiskRow0").item
            let pill = maybe("statePill", item)
            let eject = maybe("eject", item)
            compare(pill !== null, data.pill)
            compare(eject !== null, data.eject)
            if (pill) {
                let text = pill.children[0]
                compare(pill.width, text.implicitWidth + 14)
                compare(pill.height, text.implicitHeight + 2)
                compare(pill.radius, 10)
                compare(pill.color, "#fff4e5")
                fuzzyCompare(box(pill, item).y, (58 - pill.height) / 2, 0.5)
                verify(box(pill, item).x + pill.width <= item.width - 16 + 0.5,
                       box(pill, item).x + " " + pill.width + " " + item.width)
            }
            if (eject) {
                compare(eject.width, 16)
                compare(eject.height, 58)
                compare(box(eject, item).x + 16, item.width - 16)
                let icon = find("ejectIcon", eject)
                compare(icon.size, 16)
                compare(icon.y, 21)
                compare(eject.Accessible.role, Accessible.Button)
                let ejected = 0
                let onEject = () => ++ejected
                item.eject.connect(onEject)
                mouseClick(eject)
                item.eject.disconnect(onEject)
                compare(ejected, 1)
                compare(selectDiskSpy.count, 0)
            }
            // Replacing the record flips the part in place.
            testHooks.setDiskRows([disk("KINGSTON", false, { badgeText: "", ejectable: true })])
            tryVerify(() => maybe("eject", item) !== null)
            tryVerify(() => maybe("statePill", item) === null)
        }

        // The pills follow the name; the filler after them takes the rest of the line.
        function test_pills_follow_the_name() {
            testHooks.setDiskRows([disk("KINGSTON", false, { statusText: "K:", warningText: "有坏道" })])
            waitForRendering(content)
            let item = find("ordinaryDiskRow0").item
            let name = find("name", item)
            let letters = find("letters", item)
            let warning = find("warning", item)
            fuzzyCompare(box(letters, item).x, box(name, item).x + name.width + 6, 1)
            fuzzyCompare(box(warning, item).x, box(letters, item).x + letters.width + 6, 1)
            let filler = find("nameFiller", item)
            verify(filler.width > 0)
            verify(box(filler, item).x >= box(warning, item).x + warning.width)
        }

        // Texts from a disk are shown as they are, tags and all.
        function test_disk_texts_are_plain() {
            testHooks.setDiskRows([disk("<b>x</b>", false, { detailText: "<i>y</i>", badgeText: "<u>z</u>" })])
            let details = Object.assign({}, fullDetails)
            details.name = "<b>x</b>"
            details.volumeLine = "<b>卷标</b> · exFAT"
            testHooks.setDiskDetails(details)
            contract.selectedDisk = 0
            contract.errorText = "<b>坏了</b>"
            waitForRendering(content)
            let item = find("ordinaryDiskRow0").item
            for (let [name, text] of [["name", "<b>x</b>"], ["detail", "<i>y</i>"], ["statePill", "<u>z</u>"]]) {
                let shown = name === "statePill" ? find(name, item).children[0] : find(name, item)
                compare(shown.text, text)
                compare(shown.textFormat, Text.PlainText)
            }
            let title = find("title", page())
            compare(title.text, "<b>x</b>")
            compare(title.textFormat, Text.PlainText)
            let volumes = find("value", find("volumesRow", page()))
            compare(volumes.text, "<b>卷标</b> · exFAT")
            compare(volumes.textFormat, Text.PlainText)
            let message = find("message", find("errorBanner"))
            compare(message.text, "<b>坏了</b>")
            compare(message.textFormat, Text.PlainText)
        }

        function test_disk_list_notice() {
            compare(find("engineStatus").item, null)
            contract.engineStatus = "后台服务未就绪：没有连上后台服务，它可能没有在运行，也可能正在重新启动。请稍候再试。"
            let text = find("engineStatusText")
            compare(text.width, 258)
            compare(box(text, find("sidebar")).x, 16)
            compare(text.padding, 0)
            verify(text.lineCount > 1)
            compare(find("engineStatus").height, text.implicitHeight)
            contract.engineStatus = ""
            compare(find("engineStatus").item, null)
        }

        function test_update_banner() {
            compare(find("updateBanner").item, null)
            // No banner, no gap: the page starts right under the toolbar.
            compare(box(find("pageArea")).y, 32 + 44 + 78)
            contract.updateVersion = "27.2.0"
            waitForRendering(content)
            let cell = find("updateBanner")
            let banner = find("banner", cell.item)
            compare(box(banner, cell).x, 18)
            compare(box(banner, cell).y, 12)
            compare(banner.width, cell.width - 36)
            compare(banner.height, Math.max(banner.implicitHeight, 42))
            compare(cell.height, banner.height + 12)
            compare(find("message", banner).text, "有新版本 27.2.0。")
            mouseClick(find("action", banner))
            mouseClick(find("secondAction", banner))
            compare(downloadSpy.count, 1)
            compare(laterSpy.count, 1)
            // A long version wraps: the banner grows and the cell with it.
            contract.updateVersion = "27.2.0-" + "beta.".repeat(60)
            waitForRendering(content)
            verify(banner.height > 42)
            compare(cell.height, banner.height + 12)
            contract.updateVersion = ""
            compare(cell.item, null)
        }

        // The button's label and callback follow the action text at the moment of the click.
        function test_error_notice_data() {
            return [
                { tag: "dismiss", action: "", label: "知道了", dismissed: 1, acted: 0 },
                { tag: "action", action: "重新打开结果", label: "重新打开结果", dismissed: 0, acted: 1 }
            ]
        }
        function test_error_notice(data) {
            contract.errorAction = data.action
            compare(find("errorBanner").item, null)
            contract.errorText = "要恢复的盘被拔掉了。"
            waitForRendering(content)
            let cell = find("errorBanner")
            let banner = find("banner", cell.item)
            let button = find("action", banner)
            compare(button.label, data.label)
            compare(banner.kind, "warn")
            compare(box(banner, cell).x, 18)
            compare(box(banner, cell).y, 12)
            compare(banner.width, cell.width - 36)
            // A short message: the banner at its own height (never below 42), 12 px above it.
            compare(banner.height, Math.max(banner.implicitHeight, 42))
            verify(banner.height < 50)
            compare(cell.height, banner.height + 12)
            mouseClick(button)
            compare(dismissSpy.count, data.dismissed)
            compare(actionSpy.count, data.acted)
            // Nothing clears the text: the notice stays as it was.
            verify(cell.item !== null)
            contract.errorAction = ""
            mouseClick(find("action", banner))
            compare(dismissSpy.count, data.dismissed + 1)
            compare(actionSpy.count, data.acted)
        }

        function test_page_blocks_follow_selection_and_page() {
            let area = find("pageArea")
            let diskPage = page()
            verify(diskPage !== null)
            let empty = find("emptyState", diskPage)
            verify(empty.item !== null)
            compare(find("details", diskPage).item, null)
            compare(box(empty, diskPage).x, 18)
            compare(box(empty, diskPage).y, 16)
            compare(empty.width, area.width - 36)
            // The empty state's cell: its own height and half of what is left below.
            let own = empty.item.implicitHeight
            fuzzyCompare(empty.height, own + (diskPage.height - 16 - own - 14) / 2, 0.5)
            let picture = find("picture", empty.item)
            compare(picture.width, 72)
            compare(picture.height, 72)
            fuzzyCompare(picture.x, (empty.width - 72) / 2, 0.5)
            let stack = find("stack", empty.item)
            fuzzyCompare(stack.y, (empty.height - stack.height) / 2, 0.5)

            testHooks.setDiskDetails(fullDetails)
            contract.selectedDisk = 0
            waitForRendering(content)
            compare(find("emptyState", diskPage).item, null)
            let details = find("details", diskPage)
            let methods = find("methods", diskPage)
            compare(box(details, diskPage).x, 18)
            compare(box(details, diskPage).y, 16)
            compare(details.width, area.width - 36)
            compare(box(methods, diskPage).y, 16 + details.height + 14)
            verify(methods.height >= 200)
            compare(methods.width, area.width - 36)

            for (let p of [1, 2, 3]) {
                contract.page = p
                compare(find("diskPage").item, null, p)
            }
            contract.page = 0
            verify(find("details", page()).item !== null)
        }

        function test_details_show_the_record_data() {
            return [
                { tag: "full", details: fullDetails, badges: ["exFAT", "可移动磁盘"], gauge: "44%", figures: true },
                { tag: "image", details: { name: "disk.img", kind: "磁盘镜像", accessState: "ro",
                    connection: "镜像文件 · 只读接入", volumeLine: "/tmp/disk.img", capacity: "1.00 GB",
                    noteTitle: "提示", note: "镜像文件只读打开，不会被改动", flag: false, usedFraction: 0.3 },
                  badges: ["磁盘镜像"], gauge: "—", figures: false },
                { tag: "empty record", details: {}, badges: [], gauge: "—", figures: false }
            ]
        }
        function test_details_show_the_record(data) {
            testHooks.setDiskDetails(data.details)
            contract.selectedDisk = 0
            waitForRendering(content)
            let details = find("details", page()).item
            let title = find("title", details)
            compare(title.text, data.details.name ?? "")
            let shown = []
            for (let name of ["fileSystemBadge", "kindBadge"]) {
                let badge = find(name, details)
                if (badge.item) shown.push(badge.item.badgeText)
            }
            compare(shown, data.badges)
            if (data.badges.length > 0) {
                // The first badge sits 8 px after the title.
                let first = find(shown.length === 2 ? "fileSystemBadge" : "kindBadge", details)
                fuzzyCompare(first.mapToItem(title.parent, 0, 0).x, title.width + 8, 0.5)
            }
            compare(find("percent", find("gauge", details)).text, data.gauge)
            compare(find("usedRow", details).item !== null, data.figures)
            compare(find("freeRow", details).item !== null, data.figures)
            compare(find("totalRow", details).valueText, data.details.capacity ?? "")
            compare(find("hintRow", details).label, data.details.noteTitle ?? "")
            let folder = find("resultsFolderRow", details)
            compare(folder.valueText, "· ")
            compare(folder.actionText, "选择…")
        }

        function test_details_badge_looks_and_links() {
            let details_ = Object.assign({}, fullDetails)
            details_.fileSystem = ""
            details_.kind = "由 Windows 使用"
            details_.accessState = "warn"
            testHooks.setDiskDetails(details_)
            contract.selectedDisk = 0
            contract.resultsFolder = "/mnt/data/Kestrelvane 恢复"
            contract.resultsFolderNote = "可用 412 GB"
            waitForRendering(content)
            let details = find("details", page()).item
            let kind = find("kindBadge", details)
            compare(find("fileSystemBadge", details).item, null)
            compare(kind.item.color, "#fff4ce")
            let title = find("title", details)
            fuzzyCompare(kind.mapToItem(title.parent, 0, 0).x, title.width + 8, 0.5)
            details_.accessState = "odd"
            testHooks.setDiskDetails(details_)
            compare(kind.item.color, "#e8eeff")
            let folder = find("resultsFolderRow", details)
            compare(folder.valueText, "· 可用 412 GB")
            // No results folder: the reason is plain text, not a link.
            contract.resultsFolder = ""
            contract.resultsFolderNote = "（没有可用的本地磁盘）"
            compare(folder.valueText, "（没有可用的本地磁盘）")
            tryVerify(() => findChild(folder, "link") === null)
            contract.resultsFolder = "/mnt/data/Kestrelvane 恢复"
            contract.resultsFolderNote = "可用 412 GB"
            mouseClick(find("link", folder), 3, 5)
            compare(openWorkspaceSpy.count, 1)
            mouseClick(find("action", folder), 3, 5)
            compare(chooseWorkspaceSpy.count, 1)
            // Usage becoming unknown drops both figure rows together.
            details_.flag = false
            testHooks.setDiskDetails(details_)
            compare(find("usedRow", details).item, null)
            compare(find("freeRow", details).item, null)
            verify(find("totalRow", details).visible)
            // A narrow page: the gauge card keeps 260.
            host.width = 1000
            waitForRendering(content)
            verify(find("gaugeCard", details).width >= 260)
            fuzzyCompare(find("infoCard", details).width + 14 + find("gaugeCard", details).width,
                         details.width, 0.5)
        }

        function test_method_cards() {
            contract.selectedDisk = 0
            testHooks.setDiskDetails(fullDetails)
            waitForRendering(content)
            let chooser = find("methods", page()).item
            let cards = ["recoverDeletedCard", "deepScanCard", "findPartitionsCard"].map(n => find(n, chooser))
            let ticks = ["photosTick", "videosTick", "musicTick", "documentsTick", "archivesTick"].map(n => find(n, chooser))
            let flags = ["carvePhotos", "carveVideos", "carveMusic", "carveDocuments", "carveArchives"]
            let selectedOnly = which => cards.forEach((card, i) => {
                compare(card.border.width, i === which ? 2 : 1, i)
                compare(card.border.color, i === which ? "#e8a33c" : "#14000000", i)
            })
            selectedOnly(0)
            verify(ticks.every(t => t.checked))
            mouseClick(cards[2], 20, cards[2].height - 8)
            compare(contract.scanMethod, 2)
            selectedOnly(2)
            mouseClick(cards[0], 20, cards[0].height - 8)
            compare(contract.scanMethod, 0)
            verify(ticks.every(t => t.checked))
            // Unticking a type picks the deep scan in the same press.
            mouseClick(ticks[1])
            compare(contract.carveVideos, false)
            compare(contract.scanMethod, 1)
            selectedOnly(1)
            for (let i of [0, 2, 3, 4]) {
                contract.scanMethod = 0
                mouseClick(ticks[i])
                compare(contract.scanMethod, 1, i)
                compare(contract[flags[i]], false, i)
            }
            verify(ticks.every(t => !t.checked))
            // The flags drive the ticks too.
            contract.carveMusic = true
            verify(ticks[2].checked)
            // A value set elsewhere moves the selection; 3 selects none.
            contract.scanMethod = 3
            selectedOnly(-1)
            mouseClick(cards[1], 20, cards[1].height - 8)
            compare(contract.scanMethod, 1)
            // Equal heights, 14 px apart, the details line at each card's foot.
            for (let i = 0; i < 3; ++i) {
                compare(cards[i].height, chooser.height)
                fuzzyCompare(cards[i].width, (chooser.width - 28) / 3, 0.5)
                let foot = find("footnote", cards[i])
                verify(Math.abs(box(foot, cards[i]).y + foot.height - cards[i].height) <= 15, i)
            }
            fuzzyCompare(cards[1].x - (cards[0].x + cards[0].width), 14, 0.5)
            // A press during a copy changes nothing.
            contract.copying = true
            mouseClick(cards[0], 20, cards[0].height - 8)
            mouseClick(ticks[0])
            compare(contract.scanMethod, 1)
            compare(contract.carvePhotos, false)
            contract.copying = false
            compare(cards[0].Accessible.name, "找回误删的文件")
            compare(ticks[0].Accessible.role, Accessible.CheckBox)
        }

        // The arrows move the choice and the keys with it; the chosen card is the group's one Tab
        // stop, wherever the choice came from.
        function test_method_cards_are_one_tab_stop_data() {
            return [{ tag: "down from the first", from: 0, keys: [Qt.Key_Down, Qt.Key_Down, Qt.Key_Down] },
                    { tag: "up from the first", from: 0, keys: [Qt.Key_Up] },
                    { tag: "right from the second", from: 1, keys: [Qt.Key_Right] },
                    { tag: "left from the read-only open", from: 3, keys: [Qt.Key_Left, Qt.Key_Left] }]
        }
        function test_method_cards_are_one_tab_stop(data) {
            contract.selectedDisk = 0
            testHooks.setDiskDetails(fullDetails)
            contract.scanMethod = data.from
            waitForRendering(content)
            const names = ["recoverDeletedCard", "deepScanCard", "findPartitionsCard", "readOnlyCard"]
            const cards = names.map(n => find(n, page())).map(c => c.item ?? c)
            cards[data.from].forceActiveFocus(Qt.TabFocusReason)
            for (const key of data.keys) keyClick(key)
            const chosen = contract.scanMethod
            verify(cards[chosen].activeFocus, "the keys stayed behind the choice")
            let stops = []
            for (let i = 0; i < 80; ++i) {
                keyClick(Qt.Key_Tab)
                const at = cards.findIndex(c => c.activeFocus)
                if (at >= 0) stops.push(names[at])
                if (at === chosen) break
            }
            compare(stops, [names[chosen]])
        }

        // At the smallest window with both banners the page scrolls to everything.
        function test_small_window_with_both_banners_scrolls() {
            host.width = 1000
            host.height = 640
            contract.updateVersion = "27.2.0"
            contract.errorText = "扫描已经结束，但结果没能打开。结果保存在 /mnt/data。"
            testHooks.setDiskDetails(fullDetails)
            contract.selectedDisk = 0
            waitForRendering(content)
            let diskPage = page()
            let methods = find("methods", diskPage)
            let bottom = box(methods, diskPage.contentItem).y + methods.height
            verify(diskPage.contentHeight >= bottom + 14, diskPage.contentHeight + " " + bottom)
            verify(diskPage.contentHeight > diskPage.height)
            diskPage.contentY = diskPage.contentHeight - diskPage.height
            waitForRendering(content)
            verify(box(methods, diskPage).y + methods.height <= diskPage.height)
            verify(box(find("updateBanner"), content).y >= 154)
        }

        function test_step_marks_data() {
            return [
                { tag: "negative", current: -1, checks: [false, false, false], green: [false, false] },
                { tag: "first", current: 0, checks: [false, false, false], green: [false, false] },
                { tag: "second", current: 1, checks: [true, false, false], green: [true, false] },
                { tag: "last", current: 2, checks: [true, true, false], green: [true, true] }
            ]
        }
        function test_step_marks(data) {
            marks.currentStep = data.current
            for (let i = 0; i < 3; ++i) {
                let step = find("step" + i, marks)
                compare(find("check", step).visible, data.checks[i], i)
                if (i > 0)
                    compare(find("connector", step).color, data.green[i - 1] ? "#0f7b0f" : "#dcdcdc", i)
            }
            let check = find("check", find("step0", marks))
            compare(check.size, 11)
        }

        function test_separators_and_add_image_follow_the_page() {
            let cases = [[0, false, true, true], [1, false, true, false], [2, true, false, false], [3, false, true, false]]
            for (let [p, first, second, enabled] of cases) {
                contract.page = p
                compare(find("resultsSeparator").item !== null, first, p)
                compare(find("methodsSeparator").item !== null, second, p)
                compare(find("addImageButton").item !== null, second, p)
                if (second) compare(find("addImageButton").item.enabled, enabled, p)
            }
            contract.page = 0
            let separator = find("methodsSeparator")
            compare(separator.width, 13)
            compare(separator.height, 68)
            let line = separator.item.children[0]
            compare([line.x, line.y, line.width, line.height], [6, 24, 1, 20])
        }

        // Pictures for review: the page empty, with a disk, and with both banners, in Chinese and
        // English, at the smallest and the preferred size.
        function test_renders() {
            testHooks.setDiskRows([disk("相机 SD 卡", false, { ejectable: true }),
                                   disk("KINGSTON", false, { statusText: "K:" }),
                                   disk("Backup", true, { badgeText: "使用中" })])
            testHooks.setFoundRows([{ displayName: "深度扫描结果", detailText: "2026/10/18 · 128 个文件" }])
            contract.resultsFolder = "/mnt/data/Kestrelvane 恢复"
            contract.resultsFolderNote = "可用 412 GB"
            let scenes = [
                { name: "none", disk: -1, banners: false },
                { name: "disk", disk: 0, banners: false },
                { name: "banners", disk: 0, banners: true }
            ]
            for (let [language, code] of [[0, "zh-CN"], [2, "en"]]) {
                testHooks.setLanguage(language)
                for (let [w, h] of [[1000, 640], [1240, 780]]) {
                    host.width = w
                    host.height = h
                    for (let scene of scenes) {
                        contract.selectedDisk = scene.disk
                        testHooks.setDiskDetails(scene.disk >= 0 ? fullDetails : {})
                        contract.updateVersion = scene.banners ? "27.2.0" : ""
                        contract.errorText = scene.banners ? "要恢复的盘被拔掉了，这次恢复已结束。" : ""
                        waitForRendering(content)
                        let image = grabImage(content)
                        compare(image.width, w)
                        image.save(testHooks.buildDir() + "/disk-page-" + scene.name + "-" + code + "-" + w + ".png")
                    }
                }
            }
        }
    }
}
