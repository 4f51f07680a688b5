// The outcome of the last copy to this PC: green only when it ran clean, else yellow; it opens
// the destination and, when one was written, the report.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

NoticeBanner {
    id: root

    readonly property var contract: Globals.MainWindow

    kind: contract.copyClean ? "ok" : "warn"
    message: contract.copyResult
    announced: true
    actionText: Globals.Translator.translateText("打开文件夹", Globals.Translator.revision)
    secondActionText: contract.copyReportReady
                      ? Globals.Translator.translateText("查看报告", Globals.Translator.revision) : ""
    onActionClicked: contract.openDestination()
    onSecondActionClicked: contract.openReport()
}
