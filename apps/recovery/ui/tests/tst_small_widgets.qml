import QtQuick
import QtTest
import QtQuick.Layouts
import Kestrelvane.Ui

Item {
    id: host
    width: 600
    height: 600

    Icon { id: emptyIcon }
    Icon {
        id: block
        x: 300
        size: 24
        color: "#C42B1C"
        source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="0" y="0" width="24" height="12" fill="#000"/></svg>'
    }
    DragArea { id: drag; y: 20; width: 100; height: 40 }
    SidebarSection { id: section; y: 70; width: 200; title: "<b>x</b>" }
    Item { y: 110; width: 13; height: 68; VerticalDivider { id: divider; height: parent.height } }
    AccessBadge { id: badgeRo; y: 180; accessState: "ro"; badgeText: "只读" }
    AccessBadge { id: badgeOther; y: 200; accessState: "RO"; badgeText: "只读" }
    ProgressBar { id: bar; y: 230; width: 200 }
    CapacityBar { id: legend; y: 240; width: 300; height: 20; label: "已用"; valueText: "12 GB" }
    UsageGauge { id: gauge; y: 270 }
    CheckRow { id: check; y: 400; width: 300; text: "照片" }
    ToolTile { id: tile; x: 400; y: 400; width: 80; text: "短" }
    PushButton { id: blueButton; x: 20; y: 520; width: 120; primary: true; text: "发送反馈" }
    DialogButton { id: redButton; x: 160; y: 520; width: 120; look: "danger"; text: "仍要关闭" }
    CategoryChip { id: chosenChip; x: 300; y: 520; label: "照片"; count: 3; selected: true }
    PushButton { id: whiteButton; x: 440; y: 520; width: 120; text: "取消" }
    SignalSpy { id: moveSpy; target: drag; signalName: "moveWindow" }
    SignalSpy { id: maxSpy; target: drag; signalName: "toggleMaximize" }
    SignalSpy { id: toggledSpy; target: check; signalName: "toggled" }

    TestCase {
        name: "SmallWidgets"
        when: windowShown

        // The focus ring stands out from the control's own picture by 3:1 or more in the middle of
        // each side, on blue, red, chosen and white controls alike.
        function test_focus_ring_contrast_data() {
            return [{ tag: "blue", control: blueButton }, { tag: "red", control: redButton },
                    { tag: "chosen chip", control: chosenChip }, { tag: "white", control: whiteButton }]
        }
        function test_focus_ring_contrast(data) {
            let c = data.control
            c.focus = false
            host.forceActiveFocus()
            waitForRendering(c)
            let plain = grabImage(c)
            c.forceActiveFocus()
            verify(c.activeFocus)
            waitForRendering(c)
            let ringed = grabImage(c)
            let w = Math.floor(c.width), h = Math.floor(c.height)
            let sides = { top: [], bottom: [], left: [], right: [] }
            for (let d = 0; d < 4; ++d) {
                sides.top.push([Math.floor(w / 2), d])
                sides.bottom.push([Math.floor(w / 2), h - 1 - d])
                sides.left.push([d, Math.floor(h / 2)])
                sides.right.push([w - 1 - d, Math.floor(h / 2)])
            }
            for (let side in sides) {
                let best = 1
                for (let [x, y] of sides[side])
                    best = Math.max(best, contrast(plain.pixel(x, y), ringed.pixel(x, y)))
                verify(best >= 3, data.tag + " " + side + ": " + best.toFixed(2))
            }
            c.focus = false
        }
        function luminance(colour) {
            let lin = v => v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
            return 0.2126 * lin(colour.r) + 0.7152 * lin(colour.g) + 0.0722 * lin(colour.b)
        }
        function contrast(a, b) {
            let la = luminance(a), lb = luminance(b)
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
        }

        // The size rule clamps the label's one-line width; a disabled tile greys and ignores
        // the pointer.
        function test_tool_tile_size_rule_and_disabled_look() {
            compare(tile.Layout.minimumWidth, 52)
            compare(tile.Layout.preferredWidth, 62)
            tile.text = "A very long translated label for this tile"
            compare(tile.Layout.minimumWidth, 78)
            compare(tile.Layout.preferredWidth, 118)
            tile.text = "短"
            mouseMove(tile, 40, 30)
            tryCompare(findChild(tile, "tileIcon"), "size", 29)
            tile.enabled = false
            tryCompare(findChild(tile, "tileIcon"), "size", 25)
            compare(findChild(tile, "tileIcon").color, "#8a8a8a")
            compare(findChild(tile, "tileLabel").color, "#8a8a8a")
            compare(tile.color, "#00000000")
            tile.enabled = true
        }

        function test_icon_without_source_keeps_its_size() {
            compare(emptyIcon.width, 18)
            compare(emptyIcon.height, 18)
        }

        function test_icon_recolours_opaque_pixels_only() {
            tryCompare(block.children[0], "status", Image.Ready)
            let image = grabImage(block)
            verify(Qt.colorEqual(image.pixel(12, 4), "#C42B1C"))
            verify(!Qt.colorEqual(image.pixel(12, 20), "#C42B1C"))
            block.color = "#0F7B0F"
            tryCompare(block.children[0], "status", Image.Ready)
            tryVerify(() => Qt.colorEqual(grabImage(block).pixel(12, 4), "#0F7B0F"))
        }

        function test_drag_area_raises_on_left_press_and_double_click_only() {
            moveSpy.clear(); maxSpy.clear()
            mousePress(drag, 10, 10, Qt.RightButton)
            mouseRelease(drag, 10, 10, Qt.RightButton)
            mouseMove(drag, 20, 20)
            compare(moveSpy.count, 0)
            mousePress(drag, 10, 10, Qt.LeftButton)
            compare(moveSpy.count, 1)
            mouseRelease(drag, 10, 10, Qt.LeftButton)
            compare(moveSpy.count, 1)
            mouseDoubleClickSequence(drag, 10, 10)
            compare(maxSpy.count, 1)
        }

        function test_section_band_shows_title_literally() {
            compare(section.height, 38)
            compare(section.children[0].text, "<b>x</b>")
            compare(section.children[0].textFormat, Text.PlainText)
            compare(section.children[0].x, 16)
        }

        function test_divider_rule_is_centred() {
            let rule = divider.children[0]
            compare(divider.width, 13)
            compare(rule.x, 6)
            compare(rule.y, 24)
            compare(rule.height, 20)
        }

        function test_access_badge_colours_and_size() {
            compare(badgeRo.color, "#ececec")
            compare(badgeOther.color, "#e8eeff")
            compare(badgeRo.width, badgeOther.width)
            compare(badgeRo.radius, badgeRo.height / 2)
            let before = badgeOther.width
            let labelBefore = badgeOther.children[0].implicitWidth
            badgeOther.badgeText = "只读访问模式"
            compare(badgeOther.width - before, badgeOther.children[0].implicitWidth - labelBefore)
        }

        function test_progress_bar_clamps_and_sweeps() {
            let fill = findChild(bar, "bar")
            compare(bar.height, 4)
            bar.progress = -1; compare(fill.width, 0)
            bar.progress = 2; compare(fill.width, 200)
            bar.progress = 0.5; compare(fill.width, 100)
            bar.indeterminate = true
            compare(fill.width, 60)
            bar.clock = 800
            compare(fill.x, 70)
            bar.indeterminate = false
        }

        // A paced bar's value moves once at a step's start, then at most once a pace; its end
        // is told at once.
        function test_progress_bar_paced_value() {
            bar.progress = 0
            bar.pace = 400
            bar.progress = 0.01
            compare(bar.value, 1)
            bar.progress = 0.02
            bar.progress = 0.03
            compare(bar.value, 1)
            tryCompare(bar, "value", 3, 2000)
            bar.progress = 1
            compare(bar.value, 100)
            bar.pace = 0
        }

        function test_capacity_dot_only_when_coloured() {
            let dot = findChild(legend, "dot")
            verify(!dot.parent.visible)
            legend.dotColor = "#D64545"
            waitForItemPolished(legend.children[0])
            verify(dot.parent.visible)
            compare(dot.y, (20 - 9) / 2)
            compare(legend.children[0].children[1].x, 17)
        }

        function test_usage_gauge_texts() {
            let text = findChild(gauge, "percent")
            let cases = [[false, 0.3, "—"], [true, 0, "0%"], [true, 0.004, "<1%"], [true, 0.125, "13%"],
                         [true, 0.375, "38%"], [true, 0.5, "50%"], [true, 1.5, "150%"], [true, -0.2, "-20%"]]
            for (let c of cases) {
                gauge.usageKnown = c[0]
                gauge.usedFraction = c[1]
                compare(text.text, c[2], c.toString())
            }
            compare(gauge.width, 118)
        }

        function test_check_row_toggles_on_click_only() {
            toggledSpy.clear()
            check.checked = true
            compare(toggledSpy.count, 0)
            mouseClick(check, 200, check.height / 2)
            compare(check.checked, false)
            compare(toggledSpy.count, 1)
            let box = findChild(check, "box")
            compare(box.border.width, 1)
            compare(box.y, (check.height - 16) / 2)
        }

        function test_check_row_wraps_when_narrow() {
            let tall = check.implicitHeight
            check.text = "共享匿名使用统计（不含文件名、路径和卷标），帮助我们改进 共享匿名使用统计"
            check.width = 80
            verify(check.implicitHeight > tall)
            check.width = 300
        }
    }
}
