// The "隐私" group: usage statistics, deleting the data already sent (its last result in place of
// the description), and the privacy policy.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

SettingsGroup {
    id: root
    required property var page

    title: Globals.Translator.translateText("隐私", Globals.Translator.revision)

    SettingsSwitch {
        page: root.page
        settingId: "telemetry"
        stateName: "telemetryEnabled"
        title: Globals.Translator.translateText("共享匿名使用统计", Globals.Translator.revision)
        description: Globals.Translator.translateText("只有功能用了多少、出了什么错，不含文件名、路径和卷标。", Globals.Translator.revision)
    }
    SettingsRow {
        id: forgetRow
        objectName: "forget"
        title: Globals.Translator.translateText("删除我的数据", Globals.Translator.revision)
        description: root.page.forgetResult !== "" ? root.page.forgetResult
                                                   : Globals.Translator.translateText("删除这台电脑已经发送的使用统计。", Globals.Translator.revision)
        buttonText: Globals.Translator.translateText("删除…", Globals.Translator.revision)
        // Never turned inactive under the keys: the application takes one erase at a time.
        onClicked: root.page.settingAction("forget")

        // The erase's answer, come while the window shows it: heard once, with the keys on its row.
        AlertVoice {
            id: forgetVoice
            objectName: "forgetVoice"
        }
        Connections {
            target: root.page
            function onForgetRunningChanged() {
                if (root.page.forgetRunning || root.page.forgetResult === "") return
                forgetRow.button.forceActiveFocus(Qt.OtherFocusReason)
                forgetVoice.say(root.page.forgetResult)
            }
        }
    }
    SettingsRow {
        objectName: "privacy"
        title: Globals.Translator.translateText("隐私政策", Globals.Translator.revision)
        buttonText: Globals.Translator.translateText("查看", Globals.Translator.revision)
        onClicked: root.page.settingAction("privacy")
    }
}
