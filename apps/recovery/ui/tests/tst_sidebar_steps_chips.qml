import QtQuick
import QtTest
import Kestrelvane.Ui

Item {
    id: host
    width: 700
    height: 400

    DiskListItem { id: disk; width: 300; disk: ({ displayName: "KINGSTON", detailText: "USB · 32 GB", canEject: true }) }
    StepIndicator { id: steps; y: 70; height: 44; steps: ["选择磁盘", "扫描", "浏览并恢复"]; currentStep: 1 }
    Row {
        id: chips
        y: 130
        property int current: 0
        Repeater {
            id: slots
            model: [{ label: "全部", count: 0 }, { label: "照片", count: 12 }, { label: "视频", count: 0 },
                    { label: "<b>x</b>", count: 3 }]
            CategoryChipSlot {
                required property var modelData
                entry: modelData
                currentCategory: chips.current
                onCategoryClicked: i => chips.clicked(i)
            }
        }
        signal clicked(int index)
    }
    SignalSpy { id: clickSpy; target: disk; signalName: "clicked" }
    SignalSpy { id: ejectSpy; target: disk; signalName: "eject" }
    SignalSpy { id: chipSpy; target: chips; signalName: "clicked" }

    TestCase {
        name: "SidebarStepsChips"
        when: windowShown

        function test_disk_entry_eject_and_click() {
            compare(disk.height, 58)
            compare(findChild(disk, "dot").color, "#7d8299")
            let eject = findChild(disk, "eject")
            verify(eject !== null)
            clickSpy.clear(); ejectSpy.clear()
            mouseClick(eject, 8, 29)
            compare(ejectSpy.count, 1)
            compare(clickSpy.count, 0)
            mouseClick(disk, 100, 20)
            compare(clickSpy.count, 1)
            compare(ejectSpy.count, 1)
            disk.disk = { displayName: "KINGSTON", canEject: true, stateText: "使用中" }
            tryCompare(findChild(disk, "ejectSlot"), "item", null)
            verify(findChild(disk, "statePill") !== null)
        }

        function test_disk_entry_selection_beats_hover_and_dimmed() {
            disk.disk = { displayName: "相机 SD 卡", driveLetters: "K:", dimmed: true }
            disk.selected = true
            mouseMove(disk, 100, 20)
            compare(findChild(disk, "background").color, "#4d5471")
            compare(findChild(disk, "dot").color, "#3fbf5f")
            compare(findChild(disk, "name").color, "#c5c9d7")
            compare(findChild(disk, "diskIcon").opacity, 0.6)
            compare(findChild(disk, "detail").color, "#c5c9d7")
            disk.selected = false
            compare(findChild(disk, "background").color, "#3b3f59")
        }

        function test_disk_entry_long_name_elides_badges_whole() {
            disk.disk = { displayName: "一个非常非常长的磁盘名称一个非常非常长的磁盘名称一个非常非常长的磁盘名称",
                          driveLetters: "K:", warningText: "有坏道" }
            wait(0)
            let name = findChild(disk, "name")
            tryVerify(() => name.truncated)
            let warning = findChild(disk, "warning")
            tryCompare(warning, "width", warning.children[0].implicitWidth + 12)
        }

        function test_steps_colours_and_spacing() {
            let first = findChild(steps, "step0"), second = findChild(steps, "step1"), third = findChild(steps, "step2")
            verify(findChild(first, "check").visible)
            verify(!findChild(first, "connector").visible)
            compare(findChild(first, "marker").color, "#0f7b0f")
            compare(findChild(second, "marker").color, "#3567ff")
            compare(findChild(second, "number").text, "2")
            compare(findChild(second, "label").font.weight, 600)
            compare(findChild(second, "connector").width, 30)
            compare(findChild(second, "connector").color, "#0f7b0f")
            compare(findChild(third, "connector").color, "#dcdcdc")
            compare(findChild(third, "marker").color, "#ececec")
            compare(second.x - (first.x + first.width), 12)
            compare(findChild(first, "marker").width, 22)
            for (let step of [first, second, third])
                verify(!findChild(step, "label").truncated, findChild(step, "label").text)
        }

        function test_steps_compact_and_out_of_range() {
            steps.steps = ["一", "二", "三", "四"]
            // The row is laid out at the next polish, which a loaded machine may hold back.
            tryVerify(() => findChild(steps, "step1") !== null
                      && findChild(steps, "step1").x - (findChild(steps, "step0").x + findChild(steps, "step0").width) === 6)
            compare(findChild(findChild(steps, "step0"), "marker").width, 20)
            compare(findChild(findChild(steps, "step1"), "connector").width, 12)
            steps.currentStep = -1
            verify(!findChild(findChild(steps, "step0"), "check").visible)
            steps.currentStep = 9
            verify(findChild(findChild(steps, "step3"), "check").visible)
            steps.steps = ["很长的步骤名称".repeat(20)]
            wait(0)
            compare(findChild(findChild(steps, "step0"), "label").width, 260)
            steps.steps = ["选择磁盘", "扫描", "浏览并恢复"]
            steps.currentStep = 1
        }

        function test_steps_shrink_labels_when_squeezed() {
            wait(0)
            let natural = steps.implicitWidth
            let label = findChild(findChild(steps, "step2"), "label")
            let full = label.width
            steps.width = natural - 30
            verify(label.width < full)
            tryVerify(() => label.truncated)
            let last = findChild(steps, "step2")
            tryVerify(() => Math.abs(last.x + last.width - (natural - 30)) < 0.5, 5000, String(last.x + last.width))
            steps.width = Qt.binding(() => steps.implicitWidth)
            compare(label.width, full)
        }

        // Short of room, the other steps' names give way before the current one's, the widest
        // first, each on one line; a cut name shows whole when the pointer rests on it.
        function test_other_steps_are_cut_before_the_current_one() {
            steps.steps = ["Choose a disk", "Scan", "Browse and recover"]
            steps.currentStep = 2
            wait(0)
            let labels = [0, 1, 2].map(i => findChild(findChild(steps, "step" + i), "label"))
            let full = labels.map(label => label.width)
            let natural = steps.implicitWidth
            steps.width = natural - 10
            tryVerify(() => labels[0].truncated)
            verify(!labels[1].truncated && !labels[2].truncated)
            fuzzyCompare(labels[0].width, full[0] - 10, 0.01)
            let tooltip = findChild(findChild(steps, "step0"), "stepTooltip")
            verify(tooltip.tooltipEnabled)
            compare(tooltip.tooltip, "Choose a disk")
            verify(!findChild(findChild(steps, "step2"), "stepTooltip").tooltipEnabled)
            // The others down to 24 px each, then the current one gives way.
            let floors = [0, 1].map(i => Math.min(full[i], 24))
            steps.width = natural - (full[0] - floors[0]) - (full[1] - floors[1]) - 10
            tryVerify(() => labels[2].truncated)
            fuzzyCompare(labels[0].width, floors[0], 0.01)
            fuzzyCompare(labels[1].width, floors[1], 0.01)
            fuzzyCompare(labels[2].width, full[2] - 10, 0.01)
            verify(labels.every(label => label.lineCount === 1))
            steps.width = Qt.binding(() => steps.implicitWidth)
            steps.steps = ["选择磁盘", "扫描", "浏览并恢复"]
            steps.currentStep = 1
            wait(0)
        }

        function test_chips_hide_empty_and_report_clicks() {
            compare(slots.itemAt(0).width > 0, true)
            compare(slots.itemAt(2).width, 0)
            let chip = slots.itemAt(1)
            compare(chip.height, 28)
            chipSpy.clear()
            mouseClick(chip, 5, 14)
            compare(chipSpy.count, 1)
            compare(chipSpy.signalArguments[0][0], 1)
            compare(slots.itemAt(1).x, slots.itemAt(0).width)
            chips.current = 3
            let label = findChild(slots.itemAt(3), "label")
            compare(label.text, "<b>x</b>")
            compare(label.color, "#ffffff")
        }
    }
}
