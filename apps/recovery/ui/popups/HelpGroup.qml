// The "账户与帮助" group: problem reports and suggestions open the feedback window; help and logs
// are the application's.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

SettingsGroup {
    id: root
    required property var page

    title: Globals.Translator.translateText("账户与帮助", Globals.Translator.revision)

    SettingsRow {
        objectName: "bug"
        title: Globals.Translator.translateText("报告问题", Globals.Translator.revision)
        description: Globals.Translator.translateText("直接发送问题与诊断日志，帮我们更快定位原因。", Globals.Translator.revision)
        buttonText: Globals.Translator.translateText("报告问题…", Globals.Translator.revision)
        onClicked: Globals.Feedback.openFeedback("bug")
    }
    SettingsRow {
        objectName: "suggestion"
        title: Globals.Translator.translateText("提出建议", Globals.Translator.revision)
        buttonText: Globals.Translator.translateText("提出建议…", Globals.Translator.revision)
        onClicked: Globals.Feedback.openFeedback("suggestion")
    }
    SettingsRow {
        objectName: "help"
        title: Globals.Translator.translateText("帮助中心", Globals.Translator.revision)
        description: Globals.Translator.translateText("常见问题、开启“虚拟机平台”、怎样接上 NAS 的硬盘。", Globals.Translator.revision)
        buttonText: Globals.Translator.translateText("打开", Globals.Translator.revision)
        onClicked: root.page.settingAction("help")
    }
    SettingsRow {
        objectName: "logs"
        title: Globals.Translator.translateText("日志", Globals.Translator.revision)
        description: Globals.Translator.translateText("出问题时把这个文件夹里的 app.log 发给我们。", Globals.Translator.revision)
        buttonText: Globals.Translator.translateText("打开文件夹", Globals.Translator.revision)
        onClicked: root.page.settingAction("logs")
    }
}
