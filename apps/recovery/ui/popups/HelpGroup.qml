// The "账户与帮助" group: problem reports and suggestions open the feedback window; help and logs
// are the application's.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

SettingsGroup {
    id: root
    required property var page

    title: Texts.tr("账户与帮助")

    SettingsRow {
        objectName: "bug"
        title: Texts.tr("报告问题")
        description: Texts.tr("直接发送问题与诊断日志，帮我们更快定位原因。")
        buttonText: Texts.tr("报告问题…")
        onClicked: Globals.Feedback.openFeedback("bug")
    }
    SettingsRow {
        objectName: "suggestion"
        title: Texts.tr("提出建议")
        buttonText: Texts.tr("提出建议…")
        onClicked: Globals.Feedback.openFeedback("suggestion")
    }
    SettingsRow {
        objectName: "help"
        title: Texts.tr("帮助中心")
        description: Texts.tr("常见问题、开启“虚拟机平台”、怎样接上 NAS 的硬盘。")
        buttonText: Texts.tr("打开")
        onClicked: root.page.settingAction("help")
    }
    SettingsRow {
        objectName: "logs"
        title: Texts.tr("日志")
        description: Texts.tr("出问题时把这个文件夹里的 app.log 发给我们。")
        buttonText: Texts.tr("打开文件夹")
        onClicked: root.page.settingAction("logs")
    }
}
