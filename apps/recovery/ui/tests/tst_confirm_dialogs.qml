// The dialogs of the disk tools and the confirmations, on the real contract: the shared frame's
// geometry and looks, each dialog's keys and answers, the imaging and health states, and the
// focus handed back when the last dialog goes.
import QtQuick
import QtTest
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 1240
    height: 780

    property var keysBelow: []
    Keys.onPressed: event => host.keysBelow.push(event.key)

    WindowContent {
        id: content
        anchors.fill: parent
    }
    TextInput {
        id: editor
        objectName: "editor"
        width: 100
        height: 20
    }

    TestCase {
        id: test
        name: "ConfirmDialogs"
        when: windowShown

        readonly property var contract: Globals.MainWindow
        readonly property var slots: ({
            endSessionOpen: "endSessionDialog", releaseDiskOpen: "releaseDiskDialog",
            leaveResultsOpen: "leaveResultsDialog", closeConfirmOpen: "closeWindowDialog",
            imagingOpen: "imagingDialog", diskToolsOpen: "healthDialog"
        })

        function dialog(flag) { return findChild(content, slots[flag]).item }
        function button(flag, name) { return findChild(dialog(flag), name) }
        function open(flag) {
            contract[flag] = true
            waitForRendering(content)
            return dialog(flag)
        }
        // Records each callback of `names` while `action` runs.
        function calls(names, action) {
            let seen = []
            let handlers = names.map(n => (() => seen.push(n)))
            names.forEach((n, i) => contract[n].connect(handlers[i]))
            action()
            names.forEach((n, i) => contract[n].disconnect(handlers[i]))
            return seen
        }
        readonly property var allCallbacks: ["endSession", "forceRelease", "retry", "cancelForce",
            "leaveConfirm", "leaveCancel", "closeAnyway", "startImaging", "pauseImaging", "useImage",
            "diagnose"]

        function init() {
            host.width = 1240
            host.height = 780
            for (let flag in slots) contract[flag] = false
            contract.releaseDiskName = ""
            contract.imagingDisk = "WD Blue 1TB"
            contract.imagingStatus = ""
            contract.imagingAction = ""
            contract.imagingRunningText = ""
            contract.imagingRunning = false
            contract.imagingHasImage = false
            contract.imagingCanStart = false
            contract.imagingCanUse = false
            contract.imagingProgress = 0
            contract.healthDisk = ""
            contract.healthVerdict = ""
            contract.healthReport = ""
            contract.healthState = ""
            contract.healthTesting = false
            host.keysBelow = []
        }

        function test_footer_shares_the_room_equally() {
            let frame = open("endSessionOpen")
            let confirm = button("endSessionOpen", "confirm"), cancel = button("endSessionOpen", "cancel")
            // 512 less two gaps of 8 is 496; the preferred widths sum to 200; each of the three
            // cells gets a third of the rest.
            fuzzyCompare(confirm.width, (496 - 200) / 3 + 100, 0.01)
            fuzzyCompare(cancel.width, confirm.width, 0.01)
            fuzzyCompare(confirm.x, (496 - 200) / 3 + 8, 0.01)
            fuzzyCompare(cancel.x + cancel.width, 512, 0.01)
            compare(confirm.height, 32)
            let card = frame.card
            compare(card.width, 560)
            compare(card.height, findChild(frame, "content").height + 72)
            compare(card.y, Math.round((780 - card.height) / 2))
            compare(findChild(frame, "footer").height, 72)
        }

        function test_footer_widths_data() {
            return [
                { tag: "two short", cells: [[0, 0], [68, 100], [68, 100]], room: 512,
                  widths: [296 / 3, 100 + 296 / 3, 100 + 296 / 3] },
                { tag: "fixed bar", cells: [[140, 140, true], [0, 0], [68, 100], [68, 100]], room: 512,
                  widths: [140, 148 / 3, 100 + 148 / 3, 100 + 148 / 3] },
                { tag: "short of room shrinks toward the minimum",
                  cells: [[68, 300], [0, 0], [68, 300]], room: 400, widths: [192, 0, 192] },
                { tag: "never below the minimum", cells: [[68, 300], [68, 300]], room: 50,
                  widths: [68, 68] }
            ]
        }
        function test_footer_widths(data) {
            let geometry = Qt.createQmlObject(
                'import QtQuick; import "qrc:/qt/qml/Kestrelvane/Ui/dialogs/DialogGeometry.js" as G; QtObject { function widths(c, r) { return G.footerWidths(c, r, 8) } }',
                test)
            let cells = data.cells.map(c => ({ minimum: c[0], preferred: c[1], fixed: c[2] ?? false }))
            let widths = geometry.widths(cells, data.room)
            compare(widths.length, data.widths.length)
            for (let i = 0; i < widths.length; ++i) fuzzyCompare(widths[i], data.widths[i], 0.01, data.tag)
            geometry.destroy()
        }

        function test_long_title_wraps_and_keeps_the_icon_centred() {
            contract.releaseDiskName = "A very long volume label that Windows keeps open (K:) and more words"
            let frame = open("releaseDiskOpen")
            let row = findChild(frame, "titleRow"), title = findChild(frame, "dialogTitle")
            let icon = findChild(frame, "titleIcon")
            verify(title.lineCount > 1)
            compare(title.width, 512 - 38)
            compare(row.height, title.height)
            compare(icon.y, (row.height - 26) / 2)
            let before = frame.card.height
            // The title follows the name at once.
            contract.releaseDiskName = "K:"
            compare(title.text, Globals.Translator.translateTextArg("需要 Windows 先让出 {0}", "K:",
                                                                    Globals.Translator.revision))
            tryVerify(() => frame.card.height < before)
            compare(frame.card.y, Math.round((780 - frame.card.height) / 2))
        }

        function test_long_label_is_elided_in_its_button() {
            contract.imagingAction = "开始镜像（快速复制）".repeat(8)
            contract.imagingCanStart = true
            open("imagingOpen")
            let start = button("imagingOpen", "start")
            let label = findChild(start, "label")
            verify(label.truncated)
            compare(label.width, start.width - 20)
            verify(start.cellMinimum <= 68)
        }

        // Each key of each dialog: the callbacks it raises and the flag afterwards.
        function test_keys_data() {
            return [
                { tag: "end session escape", flag: "endSessionOpen", key: Qt.Key_Escape, raised: [], open: false },
                { tag: "end session return", flag: "endSessionOpen", key: Qt.Key_Return, raised: ["endSession"], open: false },
                { tag: "end session enter", flag: "endSessionOpen", key: Qt.Key_Enter, raised: ["endSession"], open: false },
                { tag: "release escape", flag: "releaseDiskOpen", key: Qt.Key_Escape, raised: ["cancelForce"], open: true },
                { tag: "release return", flag: "releaseDiskOpen", key: Qt.Key_Return, raised: ["retry"], open: true },
                { tag: "leave escape", flag: "leaveResultsOpen", key: Qt.Key_Escape, raised: ["leaveCancel"], open: true },
                { tag: "leave return", flag: "leaveResultsOpen", key: Qt.Key_Return, raised: ["leaveCancel"], open: true },
                { tag: "close window escape", flag: "closeConfirmOpen", key: Qt.Key_Escape, raised: [], open: false },
                { tag: "close window return", flag: "closeConfirmOpen", key: Qt.Key_Return, raised: [], open: false },
                { tag: "imaging escape", flag: "imagingOpen", key: Qt.Key_Escape, raised: [], open: false },
                { tag: "imaging return", flag: "imagingOpen", key: Qt.Key_Return, raised: [], open: true },
                { tag: "health escape", flag: "diskToolsOpen", key: Qt.Key_Escape, raised: [], open: false },
                { tag: "health return", flag: "diskToolsOpen", key: Qt.Key_Return, raised: [], open: false },
                { tag: "health escape while testing", flag: "diskToolsOpen", testing: true, key: Qt.Key_Escape, raised: [], open: false },
                { tag: "health return while testing", flag: "diskToolsOpen", testing: true, key: Qt.Key_Return, raised: [], open: true }
            ]
        }
        function test_keys(data) {
            contract.healthTesting = data.testing ?? false
            contract.imagingAction = "开始镜像（快速复制）"
            contract.imagingCanStart = true
            open(data.flag)
            // The frame's own keys: a control holding them passes on what it does not take.
            dialog(data.flag).focusHolder.forceActiveFocus()
            let raised = calls(allCallbacks, () => keyClick(data.key))
            compare(raised, data.raised)
            compare(contract[data.flag], data.open)
            // Neither key reaches the window below.
            compare(host.keysBelow, [])
        }

        // Escape closes the imaging dialog at once: as it comes, and after Return started the
        // pass and the start button went with the keys on it.
        function test_imaging_escape_needs_no_tab_first() {
            contract.imagingAction = "开始镜像（快速复制）"
            contract.imagingCanStart = true
            open("imagingOpen")
            keyClick(Qt.Key_Escape)
            verify(!contract.imagingOpen, "Escape as the dialog came")
            // It opens on closing: Return as it came starts nothing; its start is a Shift+Tab away.
            open("imagingOpen")
            compare(calls(allCallbacks, () => keyClick(Qt.Key_Return)), [])
            verify(!contract.imagingOpen, "Return on its close")
            open("imagingOpen")
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
            // The Shift held for it is no key the dialog takes.
            host.keysBelow = []
            let started = calls(allCallbacks, () => keyClick(Qt.Key_Return))
            compare(started, ["startImaging"])
            // The application's answer: the pass runs, the start button goes.
            contract.imagingRunning = true
            let shown = dialog("imagingOpen")
            tryVerify(() => {
                let keys = shown.Window.activeFocusItem
                return keys && keys.visible && keys.enabled && keys !== shown.focusHolder && test.holds(shown, keys)
            }, 1000, "the keys are on " + shown.Window.activeFocusItem)
            keyClick(Qt.Key_Escape)
            verify(!contract.imagingOpen, "Escape after the start")
            compare(host.keysBelow, [])
        }
        function holds(ancestor, item) {
            for (let at = item; at; at = at.parent) if (at === ancestor) return true
            return false
        }

        function test_other_keys_pass_on_data() {
            return [{ tag: "letter", key: Qt.Key_A }, { tag: "tab", key: Qt.Key_Tab },
                    { tag: "space", key: Qt.Key_Space }]
        }
        function test_other_keys_pass_on(data) {
            open("endSessionOpen")
            dialog("endSessionOpen").focusHolder.forceActiveFocus()
            let raised = calls(allCallbacks, () => keyClick(data.key))
            compare(raised, [])
            verify(contract.endSessionOpen)
            compare(host.keysBelow, [data.key])
        }

        // The message names the step and the sidebar section as they are named in each language.
        function test_end_session_message_uses_the_shown_names() {
            let tr = source => Globals.Translator.translateText(source, Globals.Translator.revision)
            for (let language = 0; language < 16; ++language) {
                testHooks.setLanguage(language)
                let message = findChild(open("endSessionOpen"), "message").text
                for (let name of [tr("选择磁盘"), tr("找回的文件")])
                    verify(message.indexOf(name) >= 0, language + ": " + name + " in " + message)
                contract.endSessionOpen = false
            }
            testHooks.setLanguage(0)
        }

        function test_end_session_closes_before_it_tells() {
            open("endSessionOpen")
            let openAtCall = []
            let handler = () => openAtCall.push(contract.endSessionOpen)
            contract.endSession.connect(handler)
            mouseClick(button("endSessionOpen", "confirm"))
            contract.endSession.disconnect(handler)
            compare(openAtCall, [false])
            verify(dialog("endSessionOpen") === null)
        }

        function test_scrim_click_does_nothing() {
            open("closeConfirmOpen")
            let raised = calls(allCallbacks, () => mouseClick(content, 330, 120))
            compare(raised, [])
            verify(contract.closeConfirmOpen)
        }

        function test_release_answers_once_per_showing_data() {
            return [
                { tag: "retry twice", first: "retry", second: "retry", raised: ["retry"] },
                { tag: "force then cancel", first: "force", second: "cancel", raised: ["forceRelease"] },
                { tag: "cancel then key", first: "cancel", key: Qt.Key_Return, raised: ["cancelForce"] }
            ]
        }
        function test_release_answers_once_per_showing(data) {
            open("releaseDiskOpen")
            let raised = calls(allCallbacks, () => {
                mouseClick(button("releaseDiskOpen", data.first))
                if (data.second) mouseClick(button("releaseDiskOpen", data.second))
                if (data.key) keyClick(data.key)
            })
            compare(raised, data.raised)
            // Shown again by the application: a fresh dialog answers again.
            contract.releaseDiskOpen = false
            open("releaseDiskOpen")
            raised = calls(allCallbacks, () => mouseClick(button("releaseDiskOpen", "retry")))
            compare(raised, ["retry"])
        }

        // Button looks: normal, hovered and pressed background per look.
        function test_button_looks_data() {
            return [
                { tag: "danger", flag: "leaveResultsOpen", name: "leave", colours: ["#c42b1c", "#c42b1c", "#a3221a"], edge: false },
                { tag: "primary", flag: "leaveResultsOpen", name: "stay", colours: ["#3567ff", "#4573ff", "#2a55d6"], edge: false },
                { tag: "secondary", flag: "endSessionOpen", name: "cancel", colours: ["#ffffff", "#fafafa", "#f2f2f2"], edge: true }
            ]
        }
        function test_button_looks(data) {
            open(data.flag)
            let b = button(data.flag, data.name)
            mouseMove(content, 5, 5)
            compare(b.color.toString(), data.colours[0])
            mouseMove(b, b.width / 2, b.height / 2)
            compare(b.color.toString(), data.colours[1])
            mousePress(b, b.width / 2, b.height / 2)
            compare(b.color.toString(), data.colours[2])
            // Released beside the button: no answer.
            let raised = calls(allCallbacks, () => {
                mouseMove(content, 5, 5)
                mouseRelease(content, 5, 5)
            })
            compare(raised, [])
            compare(findChild(b, "edgeLine").visible, data.edge)
        }

        // The imaging footer and content by state.
        function test_imaging_states_data() {
            return [
                { tag: "no image location", action: "", canUse: false, has: false, runningText: "",
                  present: ["useImage", "close"], enabled: ["close"] },
                { tag: "no map yet", action: "开始镜像（快速复制）", canStart: true, has: false,
                  present: ["useImage", "start", "close"], enabled: ["start", "close"] },
                { tag: "pass running", action: "继续镜像（快速复制）", running: true, has: true,
                  runningText: "正在镜像 WD Blue 1TB · 已用 12 秒",
                  present: ["useImage", "pause", "close"], enabled: ["pause", "close"] },
                { tag: "paused, untried left", action: "继续镜像（快速复制）", canStart: true, has: true,
                  present: ["useImage", "start", "close"], enabled: ["start", "close"] },
                { tag: "paused, fine pass next", action: "精细复制（重试读不出的区域）", canStart: true,
                  canUse: true, has: true,
                  present: ["useImage", "start", "close"], enabled: ["useImage", "start", "close"] },
                { tag: "complete", action: "镜像已完成", canUse: true, has: true,
                  present: ["useImage", "start", "close"], enabled: ["useImage", "close"] },
                { tag: "job running elsewhere", action: "开始镜像（快速复制）", canStart: false, has: false,
                  present: ["useImage", "start", "close"], enabled: ["close"] }
            ]
        }
        function test_imaging_states(data) {
            contract.imagingAction = data.action
            contract.imagingRunning = data.running ?? false
            contract.imagingCanStart = data.canStart ?? false
            contract.imagingCanUse = data.canUse ?? false
            contract.imagingHasImage = data.has
            contract.imagingProgress = 0.4
            contract.imagingRunningText = data.runningText ?? ""
            let frame = open("imagingOpen")
            for (let name of ["useImage", "pause", "start", "close"]) {
                let b = button("imagingOpen", name)
                let present = data.present.includes(name)
                compare(b.visible, present, data.tag + " " + name)
                if (!present) continue
                compare(b.enabled, data.enabled.includes(name), data.tag + " " + name)
                compare(b.opacity, b.enabled ? 1.0 : 0.55, data.tag + " " + name)
            }
            if (data.present.includes("start"))
                compare(button("imagingOpen", "start").text, data.action)
            compare(findChild(frame, "progressBar").item !== null, data.has)
            compare(findChild(frame, "runningLine").item !== null, (data.runningText ?? "") !== "")
            // The shown cells fill the row from its left to its right end.
            let shown = findChild(frame, "footerRow").visibleChildren
            compare(shown[0].x, 0)
            let last = shown[shown.length - 1]
            fuzzyCompare(last.x + last.width, 512, 0.01)
        }

        function test_inactive_button_ignores_click_and_press_action() {
            contract.imagingAction = "开始镜像（快速复制）"
            contract.imagingCanStart = false
            open("imagingOpen")
            let start = button("imagingOpen", "start"), use = button("imagingOpen", "useImage")
            let raised = calls(allCallbacks, () => {
                mouseClick(start)
                mouseClick(use)
                start.Accessible.pressAction()
                use.Accessible.pressAction()
            })
            compare(raised, [])
            mouseMove(start, 10, 10)
            compare(start.color.toString(), "#3567ff")
            verify(start.width > 100)
            // Active, the same press action answers.
            contract.imagingCanStart = true
            contract.imagingCanUse = true
            raised = calls(allCallbacks, () => {
                start.Accessible.pressAction()
                use.Accessible.pressAction()
            })
            compare(raised, ["startImaging", "useImage"])
        }

        function test_imaging_texts_are_plain_and_the_status_wraps_whole() {
            contract.imagingDisk = "<b>ST4000DM004</b>"
            contract.imagingStatus = "已复制 1.20 GB / 4.00 TB（0.0%） · 12.0 MB 读不出 · and a long tail of words"
            contract.imagingHasImage = true
            contract.imagingProgress = 1.7
            let frame = open("imagingOpen")
            let name = findChild(frame, "diskName"), status = findChild(frame, "status")
            compare(name.textFormat, Text.PlainText)
            compare(name.width, name.implicitWidth)
            // The unreadable amount is never cut: a long status takes a second line.
            verify(!status.truncated)
            verify(status.lineCount > 1)
            compare(status.x + status.width, 512)
            compare(findChild(findChild(frame, "progressBar").item, "bar").width, 512)
        }

        function test_imaging_close_leaves_the_pass_running() {
            contract.imagingRunning = true
            contract.imagingHasImage = true
            contract.imagingRunningText = "正在镜像 WD Blue 1TB · 已用 3 秒"
            open("imagingOpen")
            let raised = calls(allCallbacks, () => mouseClick(button("imagingOpen", "close")))
            compare(raised, [])
            verify(!contract.imagingOpen)
            verify(contract.imagingRunning)
            let frame = open("imagingOpen")
            verify(button("imagingOpen", "pause").visible)
            verify(findChild(frame, "runningLine").item !== null)
        }

        function test_health_colours_data() {
            return [
                { tag: "ok", kind: "ok", dot: "#0f7b0f", line: "#0f7b0f" },
                { tag: "warn", kind: "warn", dot: "#e8a33c", line: "#b65300" },
                { tag: "bad", kind: "bad", dot: "#c42b1c", line: "#c42b1c" },
                { tag: "upper case is not ok", kind: "OK", dot: "#c8c8c8", line: "#5f5f5f" },
                { tag: "empty", kind: "", dot: "#c8c8c8", line: "#5f5f5f" },
                { tag: "inherited name", kind: "toString", dot: "#c8c8c8", line: "#5f5f5f" }
            ]
        }
        function test_health_colours(data) {
            contract.healthDisk = "WD Blue 1TB"
            contract.healthVerdict = "健康 — 可直接只读浏览"
            contract.healthState = data.kind
            let frame = open("diskToolsOpen")
            compare(findChild(frame, "statusDot").color.toString(), data.dot)
            compare(findChild(frame, "statusLine").color.toString(), data.line)
        }

        // What arrives by itself is an alert a screen reader speaks once, beside the text that
        // shows it; the imaging pass is heard from its bar, its status line a text; the bars say
        // what they measure.
        function test_verdict_is_an_alert_and_imaging_status_a_text() {
            contract.healthDisk = "WD Blue 1TB"
            contract.healthVerdict = "正在检测（读取测试，约 30 秒）…"
            contract.healthTesting = true
            let frame = open("diskToolsOpen")
            let line = findChild(frame, "statusLine")
            compare(line.Accessible.role, Accessible.StaticText)
            contract.healthVerdict = "有隐患 — 建议先做镜像"
            compare(findChild(line, "alert").text, "有隐患 — 建议先做镜像")
            compare(findChild(frame, "testProgress").Accessible.name, "磁盘健康")
            contract.diskToolsOpen = false
            contract.imagingDisk = "WD Blue 1TB"
            contract.imagingStatus = "已复制 1.20 GB / 4.00 TB（0.0%） · 12.0 MB 读不出"
            contract.imagingHasImage = true
            frame = open("imagingOpen")
            let status = findChild(frame, "status")
            compare(status.Accessible.role, Accessible.StaticText)
            compare(status.Accessible.name, contract.imagingStatus)
            compare(findChild(frame, "progressBar").item.Accessible.name, "镜像")
        }

        function test_health_testing_then_result() {
            contract.healthDisk = "WD Blue 1TB"
            contract.healthVerdict = "正在检测（读取测试，约 30 秒）…"
            contract.healthTesting = true
            let frame = open("diskToolsOpen")
            let again = button("diskToolsOpen", "diagnose"), close = button("diskToolsOpen", "close")
            let bar = findChild(frame, "testProgress")
            verify(bar.visible)
            compare(bar.width, 140)
            compare(bar.x, 0)
            verify(!again.enabled)
            verify(close.enabled)
            compare(findChild(frame, "details").item, null)
            let raised = calls(allCallbacks, () => {
                mouseClick(again)
                again.Accessible.pressAction()
            })
            compare(raised, [])
            // The result: no bar, both buttons, the report under the headline.
            contract.healthTesting = false
            contract.healthVerdict = "有隐患 — 建议先做镜像"
            contract.healthState = "warn"
            contract.healthReport = "3 次慢速读取（最慢 812 毫秒） · 顺序读取 41 MB/s"
            waitForRendering(content)
            verify(!bar.visible)
            let details = findChild(frame, "details")
            verify(details.item !== null)
            compare(details.y, findChild(frame, "headline").parent.height + 2)
            raised = calls(allCallbacks, () => mouseClick(again))
            compare(raised, ["diagnose"])
            verify(contract.diskToolsOpen)
        }

        function test_health_close_works_during_a_test() {
            contract.healthTesting = true
            open("diskToolsOpen")
            mouseClick(button("diskToolsOpen", "close"))
            verify(!contract.diskToolsOpen)
        }

        function test_health_long_status_wraps_beside_the_headline() {
            contract.healthDisk = "Samsung SSD 870 EVO 500GB"
            contract.healthVerdict = "正在损坏 — 请立即镜像，每多读一次都可能丢数据".repeat(3)
            contract.healthState = "bad"
            let frame = open("diskToolsOpen")
            let headline = findChild(frame, "headline"), line = findChild(frame, "statusLine")
            compare(headline.lineCount, 1)
            verify(line.lineCount > 1)
            compare(line.x, headline.width + 10)
        }

        function test_focus_goes_back_when_the_last_dialog_closes() {
            editor.forceActiveFocus()
            verify(editor.activeFocus)
            open("leaveResultsOpen")
            open("closeConfirmOpen")
            verify(!editor.activeFocus)
            contract.closeConfirmOpen = false
            verify(button("leaveResultsOpen", "stay").activeFocus)
            contract.leaveResultsOpen = false
            verify(editor.activeFocus)
        }

        function test_accessible_names_follow_the_language() {
            open("closeConfirmOpen")
            let anyway = button("closeConfirmOpen", "closeAnyway")
            compare(anyway.Accessible.role, Accessible.Button)
            compare(anyway.Accessible.name, "仍然关闭")
            testHooks.setLanguage(2)
            compare(anyway.Accessible.name, "Close anyway")
            compare(findChild(dialog("closeConfirmOpen"), "dialogTitle").text, "Close the window now?")
            testHooks.setLanguage(0)
            compare(anyway.Accessible.name, "仍然关闭")
        }

        // Each dialog in its main states, in both languages, for review.
        function test_pictures() {
            let scenes = [
                { name: "end-session", set: () => { contract.endSessionOpen = true } },
                { name: "release-disk", set: () => { contract.releaseDiskName = "KINGSTON (K:)"; contract.releaseDiskOpen = true } },
                { name: "leave-results", set: () => { contract.leaveResultsOpen = true } },
                { name: "close-window", set: () => { contract.closeConfirmOpen = true } },
                { name: "imaging-new", set: () => {
                    contract.imagingStatus = "931 GB · 还没有镜像"; contract.imagingAction = "开始镜像（快速复制）"
                    contract.imagingCanStart = true; contract.imagingOpen = true } },
                { name: "imaging-running", set: () => {
                    contract.imagingStatus = "已复制 212 GB / 931 GB（22.7%） · 4.00 MB 读不出"
                    contract.imagingHasImage = true; contract.imagingProgress = 0.227; contract.imagingRunning = true
                    contract.imagingRunningText = "正在镜像 WD Blue 1TB · 已用 14 分 5 秒"
                    contract.imagingAction = "继续镜像（快速复制）"; contract.imagingOpen = true } },
                { name: "imaging-fine", set: () => {
                    contract.imagingStatus = "已复制 930 GB / 931 GB（99.9%） · 4.00 MB 读不出"
                    contract.imagingHasImage = true; contract.imagingProgress = 0.999
                    contract.imagingAction = "精细复制（重试读不出的区域）"; contract.imagingCanStart = true
                    contract.imagingCanUse = true; contract.imagingOpen = true } },
                { name: "health-testing", set: () => {
                    contract.healthDisk = "WD Blue 1TB"; contract.healthVerdict = "正在检测（读取测试，约 30 秒）…"
                    contract.healthTesting = true; contract.diskToolsOpen = true } },
                { name: "health-warn", set: () => {
                    contract.healthDisk = "WD Blue 1TB"; contract.healthVerdict = "有隐患 — 建议先做镜像"
                    contract.healthState = "warn"
                    contract.healthReport = "3 次慢速读取（最慢 812 毫秒） · 顺序读取 41 MB/s"
                    contract.diskToolsOpen = true } }
            ]
            for (let language of [0, 2]) {
                testHooks.setLanguage(language)
                for (let size of [[1000, 640], [1240, 780]]) {
                    for (let scene of scenes) {
                        init()
                        host.width = size[0]
                        host.height = size[1]
                        scene.set()
                        let image = grabImage(content)
                        image.save(testHooks.buildDir() + "/recovery-dialog-" + scene.name + "-"
                                   + (language === 0 ? "zh-CN" : "en") + "-" + size[0] + ".png")
                    }
                }
            }
            testHooks.setLanguage(0)
        }
    }
}
