// The "隐私" group: usage statistics, deleting the data already sent (its last result in place of
// the description), and the privacy policy.
import QtQuick
import Kestrelvane.Ui

SettingsGroup {
    id: root
    required property var page

    title: Texts.tr("隐私")

    SettingsSwitch {
        page: root.page
        settingId: "telemetry"
        stateName: "telemetryEnabled"
        title: Texts.tr("共享匿名使用统计")
        description: Texts.tr("只有功能用了多少、出了什么错，不含文件名、路径和卷标。")
    }
    SettingsRow {
        id: forgetRow
        objectName: "forget"
        title: Texts.tr("删除我的数据")
        description: root.page.forgetResult !== "" ? root.page.forgetResult
                                                   : Texts.tr("删除这台电脑已经发送的使用统计。")
        buttonText: Texts.tr("删除…")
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
        title: Texts.tr("隐私政策")
        buttonText: Texts.tr("查看")
        onClicked: root.page.settingAction("privacy")
    }
}
