// The dialog layer of the main window: each flag makes its dialog, the stacking order, the keys,
// the scrim, the card's place, and what each answer hands back; saved as
// recovery-main-window-dialog.png for review.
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
        name: "Dialogs"
        when: windowShown

        readonly property var contract: Globals.MainWindow
        readonly property var feedback: Globals.Feedback
        // In stacking order, bottom first: the slot, the flag that makes it and the control that
        // takes the keys as it comes (its safe choice where its primary action ends the session or
        // starts long work, else its primary action; the feedback form's is inactive until
        // something is written, so its first control).
        readonly property var dialogs: [
            { slot: "imagingDialog", flag: "imagingOpen", keys: "close" },
            { slot: "healthDialog", flag: "diskToolsOpen", keys: "close" },
            { slot: "endSessionDialog", flag: "endSessionOpen", keys: "cancel" },
            { slot: "releaseDiskDialog", flag: "releaseDiskOpen", keys: "retry" },
            { slot: "leaveResultsDialog", flag: "leaveResultsOpen", keys: "stay" },
            { slot: "settingsDialog", flag: "settingsOpen", keys: "close" },
            { slot: "feedbackDialog", flag: "feedbackOpen", global: true, keys: "kind" },
            { slot: "welcomeDialog", flag: "welcomeOpen", keys: "start" },
            { slot: "closeWindowDialog", flag: "closeConfirmOpen", keys: "keepOpen" }
        ]

        function owner(dialog) { return dialog.global ? feedback : contract }
        function isOpen(dialog) { return owner(dialog)[dialog.flag] }
        function setOpen(dialog, on) { owner(dialog)[dialog.flag] = on }
        function shown(dialog) { return findChild(content, dialog.slot).item }
        function byFlag(flag) { return dialogs.find(d => d.flag === flag) }

        function init() {
            host.width = 1240
            host.height = 780
            for (let dialog of dialogs) setOpen(dialog, false)
            contract.imagingCanUse = false
            contract.imagingAction = "开始镜像（快速复制）"
            contract.imagingCanStart = true
            contract.imagingRunning = false
            feedback.feedbackText = ""
            feedback.sending = false
            contract.welcomeTelemetry = false
            contract.telemetry = false
            testHooks.setDisks(0, 0)
        }

        function test_each_flag_makes_its_dialog_with_focus() {
            let layer = findChild(content, "dialogLayer")
            for (let i = 0; i < dialogs.length; ++i) {
                let dialog = dialogs[i]
                compare(layer.children[i].objectName, dialog.slot)
                compare(shown(dialog), null, dialog.slot)
                setOpen(dialog, true)
                let item = shown(dialog)
                verify(item !== null, dialog.slot)
                let keys = item.Window.activeFocusItem
                compare(keys ? keys.objectName : null, dialog.keys, dialog.slot)
                verify(findChild(item, dialog.keys) === keys, dialog.slot)
                let card = item.card
                let cardWidth = dialog.slot === "welcomeDialog" ? 600 : 560
                compare(card.width, cardWidth, dialog.slot)
                compare(card.x, (1240 - cardWidth) / 2, dialog.slot)
                compare(card.y, Math.round((780 - card.height) / 2), dialog.slot)
                verify(card.height > 100, dialog.slot)
                setOpen(dialog, false)
                compare(shown(dialog), null, dialog.slot)
                // Opened again, it is a fresh instance.
                setOpen(dialog, true)
                verify(shown(dialog) !== item, dialog.slot)
                setOpen(dialog, false)
            }
        }

        // Tab walks the topmost window's controls only, Space presses the one it reached, and
        // Escape closes that window alone; the keys go back to the control that opened it.
        function test_keys_stay_in_the_top_window_and_come_back() {
            let settings = byFlag("settingsOpen"), feedbackWindow = byFlag("feedbackOpen")
            let settingsButton = findChild(content, "settingsButton")
            settingsButton.forceActiveFocus()
            keyClick(Qt.Key_Space)
            verify(contract.settingsOpen)
            let bug = findChild(findChild(shown(settings), "bug"), "button")
            bug.forceActiveFocus()
            let asked = 0, onAsk = () => ++asked
            feedback.openFeedback.connect(onAsk)
            keyClick(Qt.Key_Return)
            feedback.openFeedback.disconnect(onAsk)
            compare(asked, 1)
            // The application opens the window it asked for.
            feedback.feedbackOpen = true
            let top = shown(feedbackWindow)
            let telemetry = contract.telemetry
            for (let i = 0; i < 16; ++i) {
                keyClick(Qt.Key_Tab)
                let holder = top.Window.activeFocusItem
                let inside = false
                for (let at = holder; at; at = at.parent) if (at === top) inside = true
                verify(inside, "Tab " + (i + 1) + " left the feedback window for " + holder)
                keyClick(Qt.Key_Space)
            }
            compare(contract.telemetry, telemetry)
            verify(contract.settingsOpen)
            let closes = 0, onClose = () => ++closes
            feedback.closeFeedback.connect(onClose)
            // The first Escape may close a list the keys opened in the form.
            for (let i = 0; i < 3 && closes === 0; ++i) keyClick(Qt.Key_Escape)
            feedback.closeFeedback.disconnect(onClose)
            compare(closes, 1)
            feedback.feedbackOpen = false
            verify(contract.settingsOpen)
            verify(bug.activeFocus)
            keyClick(Qt.Key_Escape)
            verify(!contract.settingsOpen)
            verify(settingsButton.activeFocus)
        }

        function test_later_dialog_covers_and_keeps_the_keys() {
            let release = byFlag("releaseDiskOpen"), close = byFlag("closeConfirmOpen")
            setOpen(close, true)
            setOpen(release, true)
            waitForRendering(content)
            // The lower one opening under it leaves the keys with the top one.
            verify(findChild(shown(close), "keepOpen").activeFocus)
            verify(!findChild(shown(release), "retry").activeFocus)
            let retried = 0, closed = 0
            let onRetry = () => ++retried, onClose = () => ++closed
            contract.retry.connect(onRetry)
            contract.closeAnyway.connect(onClose)
            let retry = findChild(shown(release), "retry")
            let point = retry.mapToItem(content, retry.width / 2, retry.height / 2)
            mouseClick(content, point.x, point.y)
            compare(retried, 0)
            closed = 0
            let anyway = findChild(shown(close), "closeAnyway")
            mouseClick(anyway)
            compare(closed, 1)
            contract.retry.disconnect(onRetry)
            contract.closeAnyway.disconnect(onClose)
            // The top one gone, the keys go to the primary action of the one below.
            setOpen(close, false)
            verify(findChild(shown(release), "retry").activeFocus)
        }

        function test_scrim_keeps_pointer_from_the_window_but_not_the_edges() {
            testHooks.setDisks(2, 0)
            setOpen(byFlag("endSessionOpen"), true)
            let selected = -1, resized = 0
            let onSelect = i => { selected = i }, onResize = code => { resized = code }
            contract.selectDisk.connect(onSelect)
            contract.beginResize.connect(onResize)
            mouseClick(content, 100, 32 + 38 + 29)
            compare(selected, -1)
            let tile = findChild(content, "methodDeepScan")
            let centre = tile.mapToItem(content, tile.width / 2, tile.height / 2)
            mouseMove(content, centre.x, centre.y)
            verify(!tile.hovered)
            mouseClick(content, 1240 - 23, 16)
            verify(contract.endSessionOpen)
            mousePress(content, 600, 1)
            mouseRelease(content, 600, 1)
            compare(resized, 12)
            contract.selectDisk.disconnect(onSelect)
            contract.beginResize.disconnect(onResize)
        }

        // Each answer: the callback it raises and whether the flag is still set when it arrives
        // and afterwards (the dialogs the application closes keep it).
        readonly property var answers: [
                { tag: "end session confirm", flag: "endSessionOpen", button: "confirm", signal: "endSession", openAtCall: false, openAfter: false },
                { tag: "end session cancel", flag: "endSessionOpen", button: "cancel", signal: "", openAfter: false },
                { tag: "release force", flag: "releaseDiskOpen", button: "force", signal: "forceRelease", openAtCall: true, openAfter: true },
                { tag: "release retry", flag: "releaseDiskOpen", button: "retry", signal: "retry", openAtCall: true, openAfter: true },
                { tag: "release cancel", flag: "releaseDiskOpen", button: "cancel", signal: "cancelForce", openAtCall: true, openAfter: true },
                { tag: "leave", flag: "leaveResultsOpen", button: "leave", signal: "leaveConfirm", openAtCall: true, openAfter: true },
                { tag: "stay", flag: "leaveResultsOpen", button: "stay", signal: "leaveCancel", openAtCall: true, openAfter: true },
                { tag: "close anyway", flag: "closeConfirmOpen", button: "closeAnyway", signal: "closeAnyway", openAtCall: true, openAfter: true },
                { tag: "keep open", flag: "closeConfirmOpen", button: "keepOpen", signal: "", openAfter: false },
                { tag: "welcome start", flag: "welcomeOpen", button: "start", signal: "welcomeDone", openAtCall: true, openAfter: true },
                { tag: "health again", flag: "diskToolsOpen", button: "diagnose", signal: "diagnose", openAtCall: true, openAfter: true },
                { tag: "health close", flag: "diskToolsOpen", button: "close", signal: "", openAfter: false },
                { tag: "use image", flag: "imagingOpen", button: "useImage", signal: "useImage", openAtCall: true, openAfter: true },
                { tag: "imaging close", flag: "imagingOpen", button: "close", signal: "", openAfter: false },
                { tag: "settings help row", flag: "settingsOpen", button: "help", inner: "button", signal: "settingAction", args: ["help"], openAtCall: false, openAfter: false },
                { tag: "settings forget row", flag: "settingsOpen", button: "forget", inner: "button", signal: "settingAction", args: ["forget"], openAtCall: false, openAfter: false },
                { tag: "settings bug row", flag: "settingsOpen", button: "bug", inner: "button", signal: "openFeedback", global: true, args: ["bug"], openAtCall: true, openAfter: true },
                { tag: "settings close", flag: "settingsOpen", button: "close", signal: "", openAfter: false },
                { tag: "feedback cancel", flag: "feedbackOpen", button: "close", signal: "closeFeedback", global: true, openAtCall: true, openAfter: true },
                { tag: "feedback copy", flag: "feedbackOpen", button: "copyAddress", sendError: "没能连上服务器", signal: "copyFeedbackAddress", global: true, openAtCall: true, openAfter: true }
        ]
        function test_answers_raise_their_callbacks() {
            for (let data of answers) {
                init()
                checkAnswer(data)
            }
        }
        function checkAnswer(data) {
            let dialog = byFlag(data.flag)
            contract.imagingCanUse = true
            feedback.sendError = data.sendError ?? ""
            // Tall enough for the whole settings column.
            host.height = 1100
            setOpen(dialog, true)
            waitForRendering(content)
            let calls = []
            let handler = (...args) => calls.push({ open: isOpen(dialog), args: args })
            let source = data.global ? feedback : contract
            if (data.signal !== "") source[data.signal].connect(handler)
            let target = findChild(shown(dialog), data.button)
            if (data.inner) target = findChild(target, data.inner)
            mouseClick(target)
            if (data.signal !== "") {
                source[data.signal].disconnect(handler)
                compare(calls.length, 1, data.tag)
                compare(calls[0].open, data.openAtCall, data.tag)
                compare(calls[0].args, data.args ?? [], data.tag)
            }
            compare(isOpen(dialog), data.openAfter, data.tag)
        }

        function test_settings_switch_writes_then_tells() {
            setOpen(byFlag("settingsOpen"), true)
            let calls = []
            let handler = (id, on) => calls.push([id, on, contract.telemetry])
            contract.settingToggled.connect(handler)
            mouseClick(findChild(findChild(shown(byFlag("settingsOpen")), "telemetry"), "switch"))
            contract.settingToggled.disconnect(handler)
            compare(calls, [["telemetry", true, true]])
            compare(contract.telemetry, true)
        }

        function test_welcome_check_box_both_ways_and_capped_card() {
            contract.welcomeTelemetry = true
            setOpen(byFlag("welcomeOpen"), true)
            let box = findChild(shown(byFlag("welcomeOpen")), "welcomeTelemetry")
            verify(box.checked)
            mouseClick(box)
            compare(contract.welcomeTelemetry, false)
            contract.welcomeTelemetry = true
            verify(box.checked)
            host.height = 150
            let card = shown(byFlag("welcomeOpen")).card
            compare(card.height, 150 - 32)
            compare(card.y, 16)
        }

        function test_renders_with_a_dialog() {
            host.width = 1000
            host.height = 640
            testHooks.setDisks(3, 1)
            contract.updateVersion = "27.2.0"
            contract.errorText = "磁盘被拔出了。"
            contract.releaseDiskName = "KINGSTON (K:)"
            setOpen(byFlag("releaseDiskOpen"), true)
            waitForRendering(content)
            let card = shown(byFlag("releaseDiskOpen")).card
            compare(card.x, 220)
            let image = grabImage(content)
            compare(image.width, 1000)
            image.save(testHooks.buildDir() + "/recovery-main-window-dialog.png")
            contract.updateVersion = ""
            contract.errorText = ""
        }
    }
}
