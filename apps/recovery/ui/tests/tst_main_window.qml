// The main window's content at its minimum and preferred sizes, driven through the contract
// object as the application drives it; saved as recovery-main-window.png for review.
import QtQuick
import QtTest
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 1240
    height: 780

    // Stands in for the partition finder's list until that page exists.
    ListView {
        id: partitions
        width: 200
        height: 100
        model: Globals.MainWindow.foundPartitions
        delegate: Text {
            required property string caption
            text: caption
        }
    }
    WindowContent {
        id: content
        anchors.fill: parent
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        readonly property var contract: Globals.MainWindow

        function find(name) {
            let item = findChild(content, name)
            verify(item !== null, name)
            return item
        }
        function box(name) {
            let item = find(name)
            return item.mapToItem(content, 0, 0, item.width, item.height)
        }
        function reset() {
            contract.page = 0
            contract.updateVersion = ""
            contract.errorText = ""
            contract.errorAction = ""
            contract.maximized = false
            contract.sessionActive = false
            contract.selectedDisk = -1
            contract.copying = false
            contract.busy = false
            contract.selectedCount = 0
            contract.endSessionOpen = false
            contract.welcomeOpen = false
            contract.scanMethod = 0
            testHooks.setDisks(0, 0)
            testHooks.setFoundResults(0)
        }
        function init() {
            testHooks.setLanguage(0)
            host.width = 1240
            reset()
        }

        function test_defaults() {
            compare(contract.page, 0)
            compare(contract.selectedDisk, -1)
            compare(contract.selectedResult, -1)
            compare(contract.sortColumn, -1)
            compare(contract.category, 0)
            verify(contract.carvePhotos && contract.carveVideos && contract.carveMusic
                   && contract.carveDocuments && contract.carveArchives)
            verify(!contract.settingsOpen && !contract.welcomeOpen && !contract.closeConfirmOpen)
            verify(find("emptyDiskHint").item !== null)
            // A callback without a handler does nothing.
            contract.selectDisk(-1)
            contract.closeWindow()
        }

        function test_fixed_sizes() {
            checkSizes({ w: 1000, h: 640 })
            checkSizes({ w: 1240, h: 780 })
        }
        function checkSizes(data) {
            host.width = data.w
            host.height = data.h
            contract.updateVersion = "27.2.0"
            contract.errorText = "磁盘被拔出了。"
            waitForRendering(content)
            compare(box("sidebar").width, 290)
            compare(box("mainColumn").x, 290)
            compare(box("mainColumn").width, data.w - 290)
            compare(box("titleBar").height, 32)
            compare(box("headerRow").y, 32)
            compare(box("headerRow").height, 44)
            compare(box("toolbarRow").y, 76)
            compare(box("toolbarRow").height, 78)
            compare(box("bottomBar").height, 30)
            compare(box("bottomBar").y + 30, data.h)
            // Both banners shown: each whole, and the page area still has room below them.
            let update = box("updateBanner")
            let error = box("errorBanner")
            verify(update.height >= 42)
            verify(error.height >= 42)
            verify(update.y >= 154)
            verify(error.y >= update.y + update.height)
            let pageArea = box("pageArea")
            verify(pageArea.y >= error.y + error.height)
            verify(pageArea.height > 200, pageArea.height)
            compare(box("titleBar").width, data.w - 290)
            compare(find("close").x, data.w - 290 - 46)
            // Nothing cut off: the step names whole, every toolbar piece and the bottom bar's
            // links inside the column, on the disk page and on the results page.
            for (let i = 0; i < 3; ++i)
                verify(!findChild(find("step" + i), "label").truncated, i)
            contract.sessionActive = true
            for (let page of [0, 2]) {
                contract.page = page
                waitForRendering(content)
                let last = box("toolDiagnose")
                verify(last.x + last.width <= data.w - 12, last.x + last.width)
                let link = box("endSessionSlot")
                verify(link.width > 0)
                verify(box("helpLink").x + box("helpLink").width <= link.x)
                verify(link.x + link.width <= data.w - 18)
            }
            // The dialog cards centred: at x 220 in a window 1000 wide.
            contract.endSessionOpen = true
            contract.welcomeOpen = true
            compare(box("endSessionDialog").width, data.w)
            compare(findChild(find("endSessionDialog"), "card").x, (data.w - 560) / 2)
            compare(findChild(find("welcomeDialog"), "card").x, (data.w - 600) / 2)
            contract.endSessionOpen = false
            contract.welcomeOpen = false
        }

        // The header and the toolbar stay inside the column in every language: the badge gives
        // way first, down to 140, then the steps; the tiles down to their minimum.
        function test_header_and_toolbar_fit_in_every_language() {
            contract.sessionActive = true
            for (let w of [1000, 1240]) {
                host.width = w
                for (let language = 0; language < 16; ++language) {
                    testHooks.setLanguage(language)
                    for (let page of [0, 2]) {
                        contract.page = page
                        waitForRendering(content)
                        let tag = w + " " + language + " " + page
                        let column = w - 290
                        let badge = find("readOnlyBadge")
                        let b = box("readOnlyBadge")
                        verify(b.x - 290 + b.width <= column - 18 + 0.5, tag + " badge " + (b.x - 290 + b.width))
                        verify(b.width >= Math.min(badge.naturalWidth, 140) - 0.5, tag + " badge width " + b.width)
                        let steps = box("steps")
                        verify(steps.x + steps.width <= b.x - 12 + 0.5, tag + " steps")
                        let wanted = find("steps").preferredWidth
                        verify(steps.width >= Math.min(wanted, column - 36 - 12 - 140) - 0.5,
                               tag + " steps squeezed to " + steps.width + " of " + wanted)
                        let last = box("toolDiagnose")
                        verify(last.x - 290 + last.width <= column - 12 + 0.5, tag + " tools " + (last.x - 290 + last.width))
                    }
                }
            }
            testHooks.setLanguage(0)
        }

        function test_steps_follow_page_and_method_name() {
            let names = ["找回误删", "深度扫描", "找回分区", "只读打开", "只读打开"]
            for (let m = 0; m < names.length; ++m) {
                contract.scanMethod = m
                compare(contract.scanMethodName, names[m])
            }
            for (let p = 0; p < 3; ++p) {
                contract.page = p
                compare(find("steps").currentStep, p)
            }
            contract.page = 3
            let area = find("pageArea")
            compare(area.children[0].item, null)
            verify(!area.children[1].visible)
        }

        // One page at a time, created with its page number and gone with it; the scan page is
        // only hidden once made, so its bar still answers a reader after the scan.
        function test_page_area_shows_one_page() {
            let pages = [{ page: 0, shown: "diskPage" }, { page: 1, shown: "scanPage" }, { page: 2, shown: "resultsPage" }]
            for (let c of pages) {
                contract.page = c.page
                for (let name of ["diskPage", "scanPage", "resultsPage"]) {
                    const slot = find(name)
                    compare(slot.item !== null && slot.visible, name === c.shown, c.page + ": " + name)
                    if (name !== "scanPage") compare(slot.item !== null, name === c.shown, c.page + ": " + name)
                }
            }
            verify(find("scanPage").item !== null)
            contract.page = 0
            verify(find("diskPage").item !== null)
        }

        function test_tool_buttons_set_method_then_raise() {
            let seen = -1
            let handler = () => { seen = contract.scanMethod }
            contract.backToDisks.connect(handler)
            mouseClick(find("methodPartitions"))
            compare(seen, 2)
            mouseClick(find("methodBrowse"))
            compare(seen, 3)
            contract.backToDisks.disconnect(handler)
            verify(!find("toolImaging").enabled)
            contract.selectedDisk = 0
            verify(find("toolImaging").enabled)
            verify(find("toolDiagnose").enabled)
            contract.page = 1
            verify(!find("toolImaging").enabled)
            verify(!find("methodDeepScan").enabled)
        }

        // Which pieces exist on each page, in toolbar order.
        function test_toolbar_pieces_follow_page() {
            let cases = [
                { page: 0, pieces: ["methodBrowse", "methodsSeparator", "addImageButton", "toolImaging"], gone: ["recoverBar", "resultFolderButton", "resultsSeparator"], addImage: true },
                { page: 1, pieces: ["methodBrowse", "methodsSeparator", "addImageButton", "toolImaging"], gone: ["recoverBar"], addImage: false },
                { page: 2, pieces: ["recoverBar", "resultFolderButton", "resultsSeparator", "methodRecoverDeleted"], gone: ["methodsSeparator", "addImageButton"] },
                { page: 3, pieces: ["methodBrowse", "methodsSeparator", "addImageButton", "toolImaging"], gone: ["recoverBar"], addImage: false }
            ]
            for (let c of cases) {
                contract.page = c.page
                waitForRendering(content)
                for (let i = 1; i < c.pieces.length; ++i)
                    verify(box(c.pieces[i - 1]).x < box(c.pieces[i]).x, c.page + ": " + c.pieces[i])
                for (let name of c.gone)
                    compare(find(name).item, null, c.page + ": " + name)
                if (c.addImage !== undefined)
                    compare(find("addImageButton").item.enabled, c.addImage, c.page)
            }
            compare(box("methodsSeparator").width, 13)
            let added = 0
            let handler = () => ++added
            contract.addImage.connect(handler)
            mouseClick(find("addImageButton").item)
            contract.page = 0
            mouseClick(find("addImageButton").item)
            contract.addImage.disconnect(handler)
            compare(added, 1)
        }

        function test_recover_bar_label_and_action() {
            contract.page = 2
            waitForRendering(content)
            let bar = find("recoverBar").item
            let calls = []
            let onSelected = () => calls.push("selected"), onAll = () => calls.push("all")
            contract.recoverSelected.connect(onSelected)
            contract.recoverAll.connect(onAll)
            compare(bar.text, "恢复此文件夹")
            mouseClick(bar)
            contract.selectedCount = 1234
            compare(bar.text, "恢复所选 (1234)")
            mouseClick(bar)
            contract.copying = true
            verify(!bar.enabled)
            mouseClick(bar)
            compare(findChild(bar, "tileIcon").color, "#8a8a8a")
            contract.recoverSelected.disconnect(onSelected)
            contract.recoverAll.disconnect(onAll)
            compare(calls, ["all", "selected"])
            // The results-folder tile works during a copy.
            let opened = 0
            let onOpen = () => ++opened
            contract.openWorkspace.connect(onOpen)
            mouseClick(find("resultFolderButton").item)
            contract.openWorkspace.disconnect(onOpen)
            compare(opened, 1)
        }

        function test_end_session_link_conditions_and_click() {
            let cases = [
                { session: true, page: 0, copying: false, busy: false, shown: true },
                { session: true, page: 2, copying: false, busy: false, shown: true },
                { session: false, page: 2, copying: false, busy: false, shown: false },
                { session: true, page: 1, copying: false, busy: false, shown: false },
                { session: true, page: 2, copying: true, busy: false, shown: false },
                { session: true, page: 0, copying: false, busy: true, shown: false }
            ]
            for (let c of cases) {
                contract.sessionActive = c.session
                contract.page = c.page
                contract.copying = c.copying
                contract.busy = c.busy
                compare(find("endSessionSlot").item !== null, c.shown, JSON.stringify(c))
            }
            contract.busy = false
            mouseClick(find("endSessionSlot").item)
            verify(contract.endSessionOpen)
            verify(find("endSessionDialog").item !== null)
        }

        // The bottom line names the opened location only while its session lasts.
        function test_browse_title_goes_with_its_session() {
            contract.browseTitle = "KINGSTON 已只读打开"
            contract.sessionActive = true
            compare(find("browseTitle").text, "KINGSTON 已只读打开")
            contract.sessionActive = false
            compare(find("browseTitle").text, "")
        }

        // The sidebar's disks by keys: Down and Up move between the rows and stop at the list's
        // ends, Space picks the row the keys are on.
        function test_disk_rows_by_keys() {
            testHooks.setDisks(3, 0)
            let first = findChild(find("ordinaryDiskRow0"), "diskItem")
            first.forceActiveFocus()
            keyClick(Qt.Key_Up)
            verify(first.activeFocus)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Down)
            let third = findChild(find("ordinaryDiskRow2"), "diskItem")
            verify(third.activeFocus)
            keyClick(Qt.Key_Down)
            verify(third.activeFocus)
            let picked = -1, onPick = i => { picked = i }
            contract.selectDisk.connect(onPick)
            keyClick(Qt.Key_Space)
            contract.selectDisk.disconnect(onPick)
            compare(picked, 2)
            verify(findChild(third, "focusMark").visible)
        }

        // A disk that goes is told by its name, and by the disk chosen now when it was the chosen
        // one; keys on its row stay in the list, on the chosen disk's row, whether its row went
        // (the last) or shows the disk below it now. A new language renames rows: nothing went.
        function test_a_disk_that_goes_is_told_data() {
            return [
                { tag: "the last row, chosen", keys: 2, chosen: 2, left: [0, 1], chosenNow: 0,
                  told: "磁盘“磁盘 2”已移除，现在选中“磁盘 0”。" },
                { tag: "a middle row, chosen", keys: 1, chosen: 1, left: [0, 2], chosenNow: 0,
                  told: "磁盘“磁盘 1”已移除，现在选中“磁盘 0”。" },
                { tag: "a middle row, not chosen", keys: 1, chosen: 2, left: [0, 2], chosenNow: 1,
                  told: "磁盘“磁盘 1”已移除。" },
                { tag: "the first of two, the keys elsewhere", keys: 2, chosen: 2, left: [1, 2], chosenNow: 1,
                  told: "磁盘“磁盘 0”已移除。" },
                { tag: "two at once", keys: 0, chosen: 0, left: [2], chosenNow: 0,
                  told: "磁盘“磁盘 0”已移除，现在选中“磁盘 2”。 磁盘“磁盘 1”已移除。" }
            ]
        }
        function test_a_disk_that_goes_is_told(data) {
            const rows = [0, 1, 2].map(i => ({ displayName: "磁盘 " + i, detailText: "USB" }))
            testHooks.setDiskRows(rows)
            contract.selectedDisk = data.chosen
            let voice = find("diskGoneVoice")
            findChild(find("ordinaryDiskRow" + data.keys), "diskItem").forceActiveFocus()
            wait(0)
            testHooks.setDiskRows(data.left.map(i => rows[i]))
            contract.selectedDisk = data.chosenNow
            tryCompare(voice, "spoken", data.told)
            verify(voice.visible)
            compare(voice.Accessible.name, data.told)
            if (data.left.includes(data.keys) && data.keys !== data.chosen)
                tryVerify(() => findChild(find("ordinaryDiskRow" + data.left.indexOf(data.keys)), "diskItem").activeFocus)
            else
                tryVerify(() => findChild(find("ordinaryDiskRow" + data.chosenNow), "diskItem").activeFocus)
            // Renamed rows are no disk gone.
            testHooks.setDiskRows(data.left.map(i => ({ displayName: "Disk " + i, detailText: "USB" })))
            wait(50)
            compare(voice.spoken, data.told)
        }

        // While the read test holds the program the rows take no press, and the sidebar says why.
        function test_rows_held_during_the_read_test() {
            testHooks.setDisks(2, 0)
            let picked = -1, onPick = i => { picked = i }
            contract.selectDisk.connect(onPick)
            contract.healthTesting = true
            verify(find("heldHint").item !== null)
            mouseClick(findChild(find("ordinaryDiskRow1"), "diskItem"))
            compare(picked, -1)
            contract.healthTesting = false
            verify(find("heldHint").item === null)
            mouseClick(findChild(find("ordinaryDiskRow1"), "diskItem"))
            contract.selectDisk.disconnect(onPick)
            compare(picked, 1)
        }

        // Every mouse button on an edge starts the resize, with the edge's code.
        function test_edges_take_any_button() {
            let codes = []
            let onResize = code => codes.push(code)
            contract.beginResize.connect(onResize)
            for (let button of [Qt.LeftButton, Qt.RightButton, Qt.MiddleButton]) {
                mousePress(content, 600, 1, button)
                mouseRelease(content, 600, 1, button)
                mousePress(content, content.width - 2, content.height - 2, button)
                mouseRelease(content, content.width - 2, content.height - 2, button)
            }
            contract.beginResize.disconnect(onResize)
            compare(codes, [12, 17, 12, 17, 12, 17])
        }

        function test_maximized_switches_chrome() {
            compare(find("maximize").kind, "max")
            contract.maximized = true
            compare(find("maximize").kind, "restore")
            contract.maximized = false
            compare(find("maximize").kind, "max")
        }

        function test_sidebar_groups_and_results() {
            testHooks.setDisks(3, 1)
            waitForRendering(content)
            compare(find("emptyDiskHint").item, null)
            compare(find("foundResultsHeader").item, null)
            testHooks.setFoundResults(1)
            verify(find("foundResultsHeader").item !== null)
            compare(find("foundResults").count, 1)
            let clicked = -1
            let handler = i => { clicked = i }
            contract.selectDisk.connect(handler)
            mouseClick(find("sidebarList"), 100, 38 + 58 + 29)
            compare(clicked, 1)
            contract.copying = true
            clicked = -1
            mouseClick(find("sidebarList"), 100, 38 + 29)
            compare(clicked, -1)
            contract.selectDisk.disconnect(handler)
        }

        function test_found_partitions_grow_row_by_row() {
            testHooks.setFoundPartitions(["NTFS 64 GB"])
            tryVerify(() => partitions.itemAtIndex(0) !== null)
            let first = partitions.itemAtIndex(0)
            compare(first.text, "NTFS 64 GB")
            testHooks.setFoundPartitions(["NTFS 64 GB", "FAT32 8 GB"])
            compare(partitions.count, 2)
            tryVerify(() => partitions.itemAtIndex(1) !== null)
            verify(partitions.itemAtIndex(0) === first)
            compare(partitions.itemAtIndex(1).text, "FAT32 8 GB")
            testHooks.setFoundPartitions([])
            compare(partitions.count, 0)
        }

        function test_renders() {
            host.width = 1240
            host.height = 780
            testHooks.setDisks(3, 1)
            testHooks.setFoundResults(1)
            contract.updateVersion = "27.2.0"
            contract.errorText = "磁盘被拔出了。"
            contract.browseTitle = "KINGSTON (E:)"
            contract.sessionActive = true
            waitForRendering(content)
            compare(find("logo").status, Image.Ready)
            let image = grabImage(content)
            compare(image.width, 1240)
            image.save(testHooks.buildDir() + "/recovery-main-window.png")
        }
    }
}
