// Closing the window while a scan, imaging pass or copy runs asks first; both keys keep it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow

    function keepOpen() { root.contract.closeConfirmOpen = false }

    title: Globals.Translator.translateText("现在关闭窗口？", Globals.Translator.revision)
    onEscapePressed: keepOpen()
    onReturnPressed: keepOpen()

    DialogMessage {
        objectName: "message"
        text: Globals.Translator.translateText("正在扫描磁盘、制作镜像或复制文件。现在关闭会中断当前任务。", Globals.Translator.revision)
    }

    footer: [
        DialogButton {
            objectName: "closeAnyway"
            look: "danger"
            text: Globals.Translator.translateText("仍然关闭", Globals.Translator.revision)
            onClicked: root.contract.closeAnyway()
        },
        DialogSpace {},
        DialogButton {
            objectName: "keepOpen"
            look: "primary"
            text: Globals.Translator.translateText("不关闭", Globals.Translator.revision)
            onClicked: root.keepOpen()
        }
    ]
}
