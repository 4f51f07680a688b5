import QtQuick
import QtTest
import Kestrelvane.Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 700
    height: 900

    NoticeBanner { id: banner; width: 500; message: "扫描完成" }
    InfoRow { id: info; y: 100; width: 300; height: 20; label: "结果放在" }
    OptionCard { id: card; y: 140; width: 300; height: 200; title: "找回误删的文件"; summary: "说明"; footnote: "几秒"
                 badgeText: "先试这个"; iconColor: "#3567FF" }
    SettingsSwitchRow { id: setting; y: 360; width: 512; title: "检查更新" }
    SettingsRow { id: buttonRow; y: 560; width: 512; title: "日志" }
    SignalSpy { id: buttonRowSpy; target: buttonRow; signalName: "clicked" }
    LanguageRow { id: language; y: 460; width: 400 }
    TooltipBubble { id: wideBubble; y: 600; tooltip: "很长的提示文字 ".repeat(60) }
    TooltipBubble { id: shortBubble; y: 700; tooltip: "短" }
    TextMetrics { id: shortMetrics; font.pixelSize: 12; text: "短" }
    TooltipArea { id: narrowArea; x: 600; y: 750; width: 30; height: 20; tooltip: "短短短短短"; tooltipEnabled: true }
    SignalSpy { id: actionSpy; target: banner; signalName: "actionClicked" }
    SignalSpy { id: secondSpy; target: banner; signalName: "secondActionClicked" }
    SignalSpy { id: linkSpy; target: info; signalName: "linkClicked" }
    SignalSpy { id: infoActionSpy; target: info; signalName: "actionClicked" }
    SignalSpy { id: cardSpy; target: card; signalName: "clicked" }
    SignalSpy { id: toggledSpy; target: setting; signalName: "toggled" }
    SignalSpy { id: chosenSpy; target: Translator; signalName: "languageChosen" }

    TestCase {
        name: "BannersAndRows"
        when: windowShown

        function init() {
            banner.kind = "info"; banner.title = ""; banner.message = "扫描完成"
            banner.actionText = ""; banner.secondActionText = ""
        }

        function test_banner_looks_by_kind() {
            let table = [["info", "#eff4ff"], ["ok", "#dff6dd"], ["warn", "#fff4ce"], ["rw", "#fff4ce"],
                         ["", "#fff4ce"], ["Info", "#fff4ce"]]
            for (let row of table) {
                banner.kind = row[0]
                compare(banner.color, row[1], row[0])
            }
        }

        function test_banner_heights_and_placement() {
            compare(banner.height, 42)
            let icon = findChild(banner, "icon")
            compare(icon.mapToItem(banner, 0, 0).y, 8)
            compare(icon.mapToItem(banner, 0, 0).x, 14)
            let message = findChild(banner, "message")
            let top = message.mapToItem(banner, 0, 0).y
            fuzzyCompare(top + message.height / 2, 21, 1)
            banner.actionText = "知道了"
            compare(banner.height, 44)
            banner.message = "很长的说明文字 ".repeat(30)
            wait(0)
            verify(banner.height > 60)
            compare(icon.mapToItem(banner, 0, 0).y, 8)
        }

        function test_banner_second_button_alone() {
            banner.secondActionText = "以后再说"
            actionSpy.clear(); secondSpy.clear()
            let button = findChild(banner, "secondAction")
            verify(button)
            let p = button.mapToItem(banner, 2, 2)
            mouseClick(banner, p.x, p.y)
            compare(secondSpy.count, 1)
            compare(actionSpy.count, 0)
            mouseClick(banner, 100, 20)
            compare(secondSpy.count, 1)
            compare(findChild(banner, "action"), null)
        }

        function test_banner_message_is_plain() {
            banner.message = "<b>x</b>"
            compare(findChild(banner, "message").text, "<b>x</b>")
            compare(findChild(banner, "message").textFormat, Text.PlainText)
        }

        function test_info_row_parts_and_clicks() {
            info.actionText = "选择…"
            let action = findChild(info, "action")
            compare(action.mapToItem(info, 0, 0).x + action.width, 300)
            info.linkText = "D:\\结果"
            let link = findChild(info, "link")
            compare(link.mapToItem(info, 0, 0).x + link.width + 4, action.mapToItem(info, 0, 0).x)
            linkSpy.clear(); infoActionSpy.clear()
            mouseClick(link, 2, 5)
            mouseClick(action, 2, 5)
            compare(linkSpy.count, 1)
            compare(infoActionSpy.count, 1)
            verify(!findChild(info, "linkTooltip").tooltipEnabled)
            info.linkText = "D:\\一个非常非常长的结果文件夹路径\\还有更深的一层\\再一层"
            wait(0)
            verify(link.width < link.implicitWidth)
            verify(findChild(info, "linkTooltip").tooltipEnabled)
            info.linkText = ""; info.actionText = ""
        }

        function test_tooltip_opens_after_rest_and_closes_on_leave() {
            info.valueText = "一个非常非常长的值文字一个非常非常长的值文字一个非常非常长的值文字"
            wait(0)
            let area = findChild(info, "valueTooltip")
            verify(area.tooltipEnabled)
            mouseMove(area, 5, 5)
            wait(300)
            verify(!area.tooltipOpen)
            mouseMove(host, 690, 890)
            mouseMove(area, 5, 5)
            wait(350)
            verify(!area.tooltipOpen)
            tryCompare(area, "tooltipOpen", true, 1000)
            verify(area.popup.opened)
            mouseClick(area, 5, 5)
            verify(area.tooltipOpen)
            mouseMove(host, 690, 890)
            verify(!area.tooltipOpen)
            info.valueText = ""
        }

        function test_tooltip_bubble_geometry() {
            compare(wideBubble.width, 460)
            compare(findChild(wideBubble, "tooltipText").width, 444)
            verify(findChild(wideBubble, "tooltipText").lineCount > 1)
            compare(shortBubble.width, Math.ceil(shortMetrics.advanceWidth) + 18)
            compare(findChild(shortBubble, "tooltipText").y, 5)
            compare(shortBubble.height, findChild(shortBubble, "tooltipText").implicitHeight + 11)
            narrowArea.popup.open()
            compare(narrowArea.popup.x, 30 - narrowArea.popup.contentItem.bubbleWidth)
            verify(narrowArea.popup.contentItem.bubbleWidth > 30)
            compare(narrowArea.popup.y, 26)
            narrowArea.popup.close()
        }

        function test_option_card_selection_moves_content() {
            let icon = findChild(card, "icon")
            let before = icon.mapToItem(card, 0, 0)
            card.selected = true
            let after = icon.mapToItem(card, 0, 0)
            compare(card.border.width, 2)
            compare(card.border.color, "#e8a33c")
            compare(before.x - after.x, 1)
            let footnote = findChild(card, "footnote")
            compare(card.height - (footnote.mapToItem(card, 0, 0).y + footnote.height), 13)
            card.selected = false
            compare(card.height - (footnote.mapToItem(card, 0, 0).y + footnote.height), 14)
            cardSpy.clear()
            mouseClick(findChild(card, "title"), 5, 5)
            compare(cardSpy.count, 1)
            card.badgeText = ""
            verify(!findChild(card, "badge").visible)
        }

        function test_settings_switch_row_toggle() {
            compare(setting.implicitHeight, Math.max(findChild(setting, "title").implicitHeight, 20) + 20)
            let sw = findChild(setting, "switch")
            compare(sw.mapToItem(setting, 0, 0).x, 456)
            compare(sw.width, 40)
            verify(!findChild(setting, "description").visible)
            toggledSpy.clear()
            setting.checked = true
            compare(toggledSpy.count, 0)
            mouseClick(sw)
            compare(toggledSpy.count, 1)
            compare(toggledSpy.signalArguments[0][0], false)
            setting.description = "自动检查新版本 ".repeat(20)
            verify(findChild(setting, "description").visible)
            tryVerify(() => setting.implicitHeight > 60, 1000, "implicitHeight " + setting.implicitHeight)
        }

        function test_settings_button_row() {
            compare(buttonRow.implicitHeight, 54)
            compare(findChild(buttonRow, "button").visible, false)
            buttonRow.buttonText = "打开"
            let button = findChild(buttonRow, "button")
            compare(button.width, 140)
            buttonRow.buttonText = "很长的按钮文字".repeat(10)
            compare(button.width, 260)
            tryCompare(findChild(buttonRow, "title"), "width", 512 - 48 - 260)
            buttonRowSpy.clear()
            mouseClick(button)
            compare(buttonRowSpy.count, 1)
            compare(button.y, (54 - 20 - 32) / 2)
        }

        function test_language_row() {
            Translator.languageChoices = ["跟随系统", "简体中文", "English"]
            Translator.languageChoice = 2
            let combo = findChild(language, "combo")
            compare(combo.currentIndex, 2)
            chosenSpy.clear()
            Translator.languageChoice = 1
            compare(combo.currentIndex, 1)
            compare(chosenSpy.count, 0)
            verify(language.implicitHeight >= 52)
            combo.currentIndex = 2
            combo.activated(2)
            compare(chosenSpy.count, 1)
            compare(chosenSpy.signalArguments[0][0], 2)
            compare(findChild(language, "title").text, "界面语言")
            testHooks.setLanguage(2)
            compare(findChild(language, "title").text, "Interface language")
            testHooks.setLanguage(0)
        }
    }
}
