// The settings, feedback and welcome windows on the real contract and the Feedback global: keys,
// switches and their failed writes, the row actions, the feedback form's states, the welcome
// choice, small windows, and pictures of each (the settings window in every language).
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

    TestCase {
        id: test
        name: "Popups"
        when: windowShown

        readonly property var contract: Globals.MainWindow
        readonly property var feedback: Globals.Feedback
        readonly property var languageNames: ["跟随系统", "简体中文", "繁體中文", "English", "日本語", "한국어",
            "Deutsch", "Français", "Español", "Português (Brasil)", "Русский", "Italiano", "Nederlands",
            "Polski", "Türkçe", "Bahasa Indonesia", "Tiếng Việt"]

        function settings() { return findChild(content, "settingsDialog").item }
        function feedbackWindow() { return findChild(content, "feedbackDialog").item }
        function welcome() { return findChild(content, "welcomeDialog").item }
        function openSettings() {
            contract.settingsOpen = true
            waitForRendering(content)
            return settings()
        }
        function openFeedback() {
            feedback.feedbackOpen = true
            waitForRendering(content)
            return feedbackWindow()
        }
        function rowButton(window, name) { return findChild(findChild(window, name), "button") }

        function init() {
            host.width = 1240
            host.height = 780
            host.keysBelow = []
            contract.settingsOpen = false
            contract.welcomeOpen = false
            feedback.feedbackOpen = false
            feedback.sending = false
            feedback.sendError = ""
            feedback.sendResult = ""
            feedback.feedbackText = ""
            feedback.contactEmail = ""
            feedback.attachLog = true
            feedback.feedbackTypes = ["遇到问题", "功能建议", "使用咨询", "其他"]
            feedback.feedbackKind = 0
            contract.checkUpdates = true
            contract.beta = false
            contract.telemetry = false
            contract.welcomeTelemetry = false
            contract.forgetResult = ""
            contract.forgetRunning = false
            Globals.Translator.languageChoices = languageNames
            Globals.Translator.languageChoice = 0
        }

        function test_settings_keys_data() {
            return [{ tag: "escape", key: Qt.Key_Escape, closes: true },
                    { tag: "return", key: Qt.Key_Return, closes: true },
                    { tag: "letter", key: Qt.Key_B, closes: false }]
        }
        function test_settings_keys(data) {
            let window = openSettings()
            verify(findChild(window, "close").activeFocus)
            keyClick(data.key)
            compare(contract.settingsOpen, !data.closes)
            compare(host.keysBelow, data.closes ? [] : [data.key])
        }

        function test_settings_rows_and_groups() {
            let window = openSettings()
            let page = window.page
            compare(window.card.width, 560)
            compare(window.card.height, Math.min(page.implicitHeight, 780 - 32))
            for (let name of ["check-updates", "beta", "telemetry", "forget", "privacy", "bug", "suggestion", "help", "logs", "language"])
                verify(findChild(page, name).height >= 54, name)
            // Dividers: none in the one-row group, three in the four-row group.
            let count = (group) => {
                let n = 0
                let stack = [findChild(page, group)]
                while (stack.length) {
                    let item = stack.pop()
                    if (item.objectName === "divider" && item.visible) ++n
                    for (let i = 0; i < item.children.length; ++i) stack.push(item.children[i])
                }
                return n
            }
            compare(count("generalGroup"), 0)
            compare(count("privacyGroup"), 2)
            compare(count("helpGroup"), 3)
            compare(findChild(page, "version").text,
                    "Kestrelvane 数据恢复 · 版本 " + Globals.AppInfo.appVersion)
            // The close button and the spacer share the free width equally.
            let close = findChild(page, "close")
            fuzzyCompare(close.width - close.cellPreferred, (504 - close.cellPreferred) / 2, 0.01)
            fuzzyCompare(close.x + close.width, 536, 0.01)
        }

        function test_switch_writes_then_tells_and_a_failed_write_puts_it_back() {
            let window = openSettings()
            let calls = []
            let store = (id, on) => {
                calls.push([id, on, contract.telemetry])
                // The application could not store it: the switch goes back.
                contract.telemetry = !on
            }
            contract.settingToggled.connect(store)
            let toggle = findChild(findChild(window, "telemetry"), "switch")
            mouseClick(toggle)
            contract.settingToggled.disconnect(store)
            compare(calls, [["telemetry", true, true]])
            compare(contract.telemetry, false)
            verify(!toggle.checked)
            // A stored flip stays, also after reopening.
            mouseClick(toggle)
            verify(contract.telemetry)
            contract.settingsOpen = false
            window = openSettings()
            verify(findChild(findChild(window, "telemetry"), "switch").checked)
        }

        function test_switch_keys_data() {
            return [{ tag: "space", key: Qt.Key_Space }, { tag: "return", key: Qt.Key_Return },
                    { tag: "enter", key: Qt.Key_Enter }]
        }
        function test_switch_keys(data) {
            let window = openSettings()
            let toggle = findChild(findChild(window, "beta"), "switch")
            toggle.forceActiveFocus()
            let calls = []
            let record = (id, on) => calls.push([id, on])
            contract.settingToggled.connect(record)
            keyClick(data.key)
            contract.settingToggled.disconnect(record)
            compare(calls, [["beta", true]])
            verify(contract.beta)
            // The key flipped the switch; the window stays.
            verify(contract.settingsOpen)
        }

        function test_row_actions_data() {
            return [
                { tag: "forget", row: "forget", action: "forget" },
                { tag: "privacy", row: "privacy", action: "privacy" },
                { tag: "help", row: "help", action: "help" },
                { tag: "logs", row: "logs", action: "logs" },
                { tag: "bug", row: "bug", kind: "bug" },
                { tag: "suggestion", row: "suggestion", kind: "suggestion" }
            ]
        }
        function test_row_actions(data) {
            host.height = 1100
            let window = openSettings()
            let actions = [], kinds = []
            let onAction = id => actions.push([id, contract.settingsOpen])
            let onKind = kind => kinds.push(kind)
            contract.settingAction.connect(onAction)
            feedback.openFeedback.connect(onKind)
            mouseClick(rowButton(window, data.row))
            contract.settingAction.disconnect(onAction)
            feedback.openFeedback.disconnect(onKind)
            if (data.action) {
                compare(actions, [[data.action, false]])
                compare(kinds, [])
            } else {
                compare(actions, [])
                compare(kinds, [data.kind])
                verify(contract.settingsOpen)
            }
        }

        function test_forget_row_shows_the_last_result() {
            let window = openSettings()
            let forget = findChild(window, "forget")
            compare(forget.description, "删除这台电脑已经发送的使用统计。")
            contract.forgetResult = "没能删除：<b>网络</b>"
            compare(forget.description, "没能删除：<b>网络</b>")
            compare(findChild(forget, "description").textFormat, Text.PlainText)
            // An erase on its way: the button stays as it was under the keys (the application
            // takes one erase at a time); its answer takes the keys to it and is said once.
            let button = findChild(forget, "button")
            contract.forgetRunning = true
            verify(button.enabled)
            let actions = []
            let onAction = id => actions.push(id)
            contract.settingAction.connect(onAction)
            mouseClick(button)
            contract.settingAction.disconnect(onAction)
            compare(actions, ["forget"])
            window = openSettings()
            forget = findChild(window, "forget")
            button = findChild(forget, "button")
            contract.forgetResult = "已删除这台电脑的使用统计、反馈联系方式和分享记录。"
            contract.forgetRunning = false
            tryVerify(() => button.activeFocus)
            let voice = findChild(forget, "forgetVoice")
            tryCompare(voice.Accessible, "name", "已删除这台电脑的使用统计、反馈联系方式和分享记录。")
        }

        function test_language_row_chooses_and_the_window_follows() {
            let window = openSettings()
            let chosen = []
            let onChosen = i => chosen.push(i)
            Globals.Translator.languageChosen.connect(onChosen)
            let combo = findChild(window, "combo")
            compare(combo.count, 17)
            combo.activated(3)
            Globals.Translator.languageChosen.disconnect(onChosen)
            compare(chosen, [3])
            // What the application does on a choice: every text of the open window follows.
            testHooks.setLanguage(2)
            compare(findChild(window.page, "title").text, "Settings")
            compare(findChild(findChild(window, "telemetry"), "title").text, "Share anonymous usage statistics")
            compare(findChild(window.page, "close").text, "Close")
            verify(contract.settingsOpen)
            testHooks.setLanguage(0)
        }

        function test_settings_card_is_capped_and_scrolls() {
            host.height = 400
            let window = openSettings()
            compare(window.card.height, 368)
            compare(window.card.y, 16)
            let scroller = findChild(window, "scroller")
            compare(scroller.height, 368 - 72)
            verify(scroller.contentHeight > scroller.height)
            // The close button stays in view at the bottom of the card.
            let close = findChild(window.page, "close")
            compare(close.mapToItem(window.card, 0, 0).y, 368 - 72 + 20)
            // A turn of the wheel over the card scrolls the column.
            mouseWheel(window.card, 280, 150, 0, -240)
            tryVerify(() => scroller.contentY > 0)
            keyClick(Qt.Key_Escape)
            verify(!contract.settingsOpen)
        }

        // The form by state: inputs, pieces under the description and the footer.
        function test_feedback_states_data() {
            return [
                { tag: "editing", text: "打不开", inputs: true, attach: true, error: false, notice: false,
                  sendingText: false, send: true, sendEnabled: true, close: "取消", closePrimary: false, closeEnabled: true },
                { tag: "editing empty", text: "", inputs: true, attach: true, error: false, notice: false,
                  sendingText: false, send: true, sendEnabled: false, close: "取消", closePrimary: false, closeEnabled: true },
                { tag: "only spaces", text: "  \n", inputs: true, attach: true, error: false, notice: false,
                  sendingText: false, send: true, sendEnabled: true, close: "取消", closePrimary: false, closeEnabled: true },
                { tag: "sending", text: "打不开", sending: true, inputs: false, attach: true, error: false, notice: false,
                  sendingText: true, send: true, sendEnabled: false, close: "取消", closePrimary: false, closeEnabled: false },
                { tag: "failed", text: "打不开", sendError: "没能连上服务器。", inputs: true, attach: true, error: true,
                  notice: false, sendingText: false, send: true, sendEnabled: true, close: "取消", closePrimary: false, closeEnabled: true },
                { tag: "sent", text: "打不开", sendResult: "已收到你的反馈（单号：A-17），感谢支持！", inputs: false,
                  attach: false, error: false, notice: true, sendingText: false, send: false, close: "完成",
                  closePrimary: true, closeEnabled: true }
            ]
        }
        function test_feedback_states(data) {
            feedback.feedbackText = data.text
            feedback.sending = data.sending ?? false
            feedback.sendError = data.sendError ?? ""
            feedback.sendResult = data.sendResult ?? ""
            let window = openFeedback()
            for (let name of ["kind", "email", "descriptionBox"])
                compare(findChild(window, name).enabled, data.inputs, name)
            compare(findChild(window, "attachRow").item !== null, data.attach)
            compare(findChild(window, "errorNotice").item !== null, data.error)
            compare(findChild(window, "noticeLine").item !== null, data.notice)
            compare(findChild(window, "sending").visible, data.sendingText)
            let send = findChild(window, "send"), close = findChild(window, "close")
            compare(send.visible, data.send)
            if (data.send) compare(send.enabled, data.sendEnabled)
            compare(close.text, data.close)
            compare(close.primary, data.closePrimary)
            compare(close.enabled, data.closeEnabled)
            // The footer's cells fill the row to its right end.
            fuzzyCompare(close.x + close.width, 536, 0.01)
            let sent = 0, closed = 0
            let onSend = () => ++sent, onClose = () => ++closed
            feedback.sendFeedback.connect(onSend)
            feedback.closeFeedback.connect(onClose)
            if (data.send) mouseClick(send)
            mouseClick(close)
            feedback.sendFeedback.disconnect(onSend)
            feedback.closeFeedback.disconnect(onClose)
            compare(sent, data.send && data.sendEnabled ? 1 : 0)
            compare(closed, data.closeEnabled ? 1 : 0)
        }

        function test_feedback_escape_waits_for_the_send() {
            feedback.sending = true
            let window = openFeedback()
            let closed = 0
            let onClose = () => ++closed
            feedback.closeFeedback.connect(onClose)
            keyClick(Qt.Key_Escape)
            compare(closed, 0)
            feedback.sending = false
            keyClick(Qt.Key_Escape)
            feedback.closeFeedback.disconnect(onClose)
            compare(closed, 1)
            compare(host.keysBelow, [])
        }

        function test_feedback_fields_write_the_global() {
            let window = openFeedback()
            let email = findChild(window, "email")
            email.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(feedback.contactEmail, "a")
            let description = findChild(window, "description")
            description.forceActiveFocus()
            keyClick(Qt.Key_X)
            compare(feedback.feedbackText, "x")
            // Return in the description is a line break, not a close or a send.
            keyClick(Qt.Key_Return)
            compare(feedback.feedbackText, "x\n")
            verify(feedback.feedbackOpen)
            let box = findChild(window, "attachRow").item
            mouseClick(box)
            verify(!feedback.attachLog)
            findChild(window, "kind").activated(1)
            compare(feedback.feedbackKind, 1)
            feedback.sendError = "<i>timeout</i>"
            compare(findChild(findChild(window, "errorNotice").item, "errorText").textFormat, Text.PlainText)
            let copies = 0
            let onCopy = () => ++copies
            feedback.copyFeedbackAddress.connect(onCopy)
            mouseClick(findChild(window, "copyAddress"))
            feedback.copyFeedbackAddress.disconnect(onCopy)
            compare(copies, 1)
        }

        // Tab and Shift+Tab reach every control of the form, the description's too.
        function test_feedback_tab_reaches_every_control_data() {
            return [{ tag: "tab", key: Qt.Key_Tab }, { tag: "shift tab", key: Qt.Key_Backtab }]
        }
        function test_feedback_tab_reaches_every_control(data) {
            feedback.feedbackText = "打不开"
            feedback.sendError = "没能连上服务器。"
            let window = openFeedback()
            findChild(window, "kind").forceActiveFocus()
            let attach = findChild(window, "attachRow").item
            let reached = new Set()
            for (let i = 0; i < 14; ++i) {
                keyClick(data.key)
                let at = window.Window.activeFocusItem
                verify(at !== null && window.focusHolder !== at && test.holds(window, at), "Tab " + i)
                reached.add(at === attach ? "attach" : at.objectName)
            }
            for (let name of ["kind", "email", "description", "attach", "copyAddress", "send", "close"])
                verify(reached.has(name), name + " not reached: " + [...reached].join(" "))
            compare(feedback.feedbackText, "打不开")
        }

        // Every control Tab reaches in a short settings window is scrolled into view whole.
        function test_settings_tab_scrolls_each_control_into_view() {
            host.height = 400
            let window = openSettings()
            let scroller = findChild(window, "scroller")
            let shown = 0
            for (let i = 0; i < 30; ++i) {
                keyClick(Qt.Key_Tab)
                let at = window.Window.activeFocusItem
                if (!test.holds(scroller.contentItem, at)) continue
                let box = at.mapToItem(scroller, 0, 0, at.width, at.height)
                verify(box.y >= -0.5 && box.y + box.height <= scroller.height + 0.5,
                       (at.objectName || at.parent.objectName) + " at " + box.y + " of " + scroller.height)
                ++shown
            }
            verify(shown > 5)
            verify(scroller.contentY > 0)
        }

        function holds(ancestor, item) {
            for (let at = item; at; at = at.parent) if (at === ancestor) return true
            return false
        }

        function test_welcome_keys_data() {
            return [
                { tag: "return keeps the choice", key: Qt.Key_Return, start: true, saved: true },
                { tag: "escape does not opt in", key: Qt.Key_Escape, start: true, saved: false },
                { tag: "return with the box off", key: Qt.Key_Return, start: false, saved: false }
            ]
        }
        function test_welcome_keys(data) {
            contract.welcomeTelemetry = data.start
            contract.welcomeOpen = true
            waitForRendering(content)
            verify(findChild(welcome(), "start").activeFocus)
            let done = []
            let onDone = () => done.push(contract.welcomeTelemetry)
            contract.welcomeDone.connect(onDone)
            keyClick(data.key)
            contract.welcomeDone.disconnect(onDone)
            compare(done, [data.saved])
        }

        function test_welcome_page_and_small_window() {
            contract.welcomeTelemetry = true
            contract.welcomeOpen = true
            waitForRendering(content)
            let window = welcome()
            compare(window.card.width, 600)
            let start = findChild(window, "start")
            compare(start.width, 200)
            compare(start.x, (528 - 200) / 2)
            verify(findChild(window, "welcomeTelemetry").checked)
            mouseClick(findChild(window, "welcomeTelemetry"))
            verify(!contract.welcomeTelemetry)
            let done = 0
            let onDone = () => ++done
            contract.welcomeDone.connect(onDone)
            mouseClick(start)
            compare(done, 1)
            host.height = 400
            compare(window.card.height, 368)
            compare(window.card.y, 16)
            // Too tall for the window: the card scrolls, its bar in sight, down to the start button.
            let scroller = findChild(window, "welcomeScroller")
            verify(scroller.contentHeight > scroller.height)
            let bar = findChild(scroller, "vbar")
            verify(bar.visible && bar.contentItem.opacity > 0.5)
            scroller.contentY = scroller.contentHeight - scroller.height
            waitForRendering(content)
            let at = start.mapToItem(window.card, 0, 0)
            verify(at.y >= 0 && at.y + start.height <= window.card.height, "the start button in the card")
            mouseClick(start)
            compare(done, 2)
            keyClick(Qt.Key_Return)
            contract.welcomeDone.disconnect(onDone)
            compare(done, 3)
        }

        readonly property var codes: ["zh-CN", "zh-Hant", "en", "ja", "ko", "de", "fr", "es", "pt-BR", "ru",
                                      "it", "nl", "pl", "tr", "id", "vi"]
        function save(name) {
            grabImage(content).save(testHooks.buildDir() + "/recovery-popup-" + name + ".png")
        }

        // The settings window in every language, to see that no label is cut off.
        function test_pictures_of_settings_in_every_language() {
            for (let i = 0; i < codes.length; ++i) {
                init()
                testHooks.setLanguage(i)
                Globals.Translator.languageChoice = i + 1
                contract.settingsOpen = true
                save("settings-" + codes[i])
            }
            testHooks.setLanguage(0)
            init()
        }

        function test_pictures_of_feedback_and_welcome() {
            for (let language of [0, 2]) {
                testHooks.setLanguage(language)
                let code = codes[language]
                let states = [
                    { name: "feedback-empty", set: () => {} },
                    { name: "feedback-sending", set: () => { feedback.feedbackText = "扫描到 37% 时卡住了。"; feedback.sending = true } },
                    { name: "feedback-sent", set: () => { feedback.feedbackText = "扫描到 37% 时卡住了。"; feedback.sendResult = "已收到你的反馈（单号：A-17），感谢支持！" } },
                    { name: "feedback-failed", set: () => { feedback.feedbackText = "扫描到 37% 时卡住了。"; feedback.sendError = "没能连上服务器，请检查网络后再试。" } }
                ]
                for (let state of states) {
                    init()
                    host.width = 1000
                    host.height = 640
                    state.set()
                    feedback.feedbackOpen = true
                    save(state.name + "-" + code)
                }
                init()
                contract.welcomeTelemetry = true
                contract.welcomeOpen = true
                save("welcome-" + code)
                init()
                host.width = 1000
                host.height = 640
                contract.welcomeOpen = true
                save("welcome-" + code + "-1000")
            }
            testHooks.setLanguage(0)
            init()
        }
    }
}
