import QtQuick
import QtTest
import QtQuick.Layouts
import Kestrelvane.Globals
// QtQuick's own Palette type shadows the unqualified name.
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: host
    width: 400
    height: 200

    Text { id: plain; text: Translator.translateText("名称", Translator.revision) }
    Text { id: withArg; text: Translator.translateTextArg("按{0}排序", "x", Translator.revision) }
    ReadOnlyBadge { id: badge }

    TestCase {
        name: "Globals"
        when: windowShown

        function cleanup() {
            testHooks.installTranslation()
            testHooks.setLanguage(0)
        }

        function test_texts_follow_handlers_and_language() {
            compare(plain.text, "名称")
            testHooks.dropTranslation()
            compare(plain.text, "")
            compare(withArg.text, "")
            testHooks.installTranslation()
            compare(plain.text, "名称")
            compare(withArg.text, "按x排序")
            testHooks.setLanguage(2)
            compare(plain.text, "Name")
            compare(withArg.text, "Sort by x")
        }

        function test_same_language_twice_still_counts_up() {
            let before = Translator.language
            testHooks.setLanguage(0)
            testHooks.setLanguage(0)
            compare(Translator.language, before + 2)
        }

        function test_palette_and_feedback_defaults() {
            compare(Globals.Palette.accent, "#3567ff")
            compare(Globals.Palette.divider.a.toFixed(3), (0x14 / 255).toFixed(3))
            compare(Globals.Palette.sidebarHeader, "#2a2d42")
            compare(Globals.Palette.fontFamily, "Microsoft YaHei UI")
            verify(Feedback.attachLog)
            compare(Feedback.feedbackKind, 0)
            compare(Feedback.feedbackOpen, false)
            compare(Theme.accentFill, Theme.dark ? "#60cdff" : "#005fb8")
        }

        function test_read_only_badge_width_follows_language() {
            compare(badge.height, 26)
            let chinese = badge.implicitWidth
            verify(chinese > 44)
            testHooks.setLanguage(2)
            verify(badge.implicitWidth > chinese)
            compare(badge.Layout.minimumWidth, 140)
            compare(badge.Layout.maximumWidth, badge.implicitWidth)
            // Squeezed, the promise is cut with an ellipsis and stays whole for a screen reader
            // and in the tooltip.
            let label = findChild(badge, "badgeLabel")
            let tooltip = findChild(badge, "badgeTooltip")
            verify(!tooltip.tooltipEnabled)
            badge.width = 140
            tryVerify(() => label.truncated)
            compare(label.lineCount, 1)
            compare(label.Accessible.name, label.text)
            verify(label.text.length > 20)
            verify(tooltip.tooltipEnabled)
            compare(tooltip.tooltip, label.text)
            badge.width = Qt.binding(() => badge.implicitWidth)
        }
    }
}
