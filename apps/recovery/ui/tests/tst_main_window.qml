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
            contract.copying = false
            contract.scanMethod = 0
            testHooks.setDisks(0, 0)
            testHooks.setFoundResults(0)
        }
        function init() { reset() }

        function test_defaults() {
            compare(contract.page, 0)
            compare(contract.selectedDisk, -1)
            compare(contract.selectedResult, -1)
            compare(contract.sortColumn, -1)
            compare(contract.category, 0)
            verify(contract.carvePhotos && contract.carveVideos && contract.carveMusic
                   && contract.carveDocuments && contract.carveArchives)
            verify(!contract.settingsOpen && !contract.welcomeOpen && !contract.closeConfirmOpen)
            verify(find("emptyDiskHint").visible)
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
        }

        function test_placeholder_names_the_page() {
            let texts = ["选择磁盘", "扫描", "浏览并恢复"]
            for (let p = 0; p < 3; ++p) {
                contract.page = p
                let loader = find("pageArea").children[0]
                compare(loader.item.pageName, texts[p])
            }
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
            contract.sessionActive = true
            verify(find("toolImaging").enabled)
            contract.page = 1
            verify(!find("toolImaging").enabled)
            verify(!find("methodDeepScan").enabled)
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
            verify(!find("emptyDiskHint").visible)
            verify(!find("foundResultsHeader").visible)
            testHooks.setFoundResults(1)
            verify(find("foundResultsHeader").visible)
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
            let image = grabImage(content)
            compare(image.width, 1240)
            image.save(testHooks.buildDir() + "/recovery-main-window.png")
        }
    }
}
