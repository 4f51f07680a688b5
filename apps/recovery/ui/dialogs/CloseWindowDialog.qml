// Closing the window while a scan, imaging pass or copy runs asks first; both keys keep it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow

    function keepOpen() { root.contract.closeConfirmOpen = false }

    title: Texts.tr("现在关闭窗口？")
    onEscapePressed: keepOpen()
    onReturnPressed: keepOpen()

    DialogMessage {
        objectName: "message"
        text: Texts.tr("正在扫描磁盘、制作镜像或复制文件。现在关闭会中断当前任务。")
    }

    footer: [
        DialogButton {
            objectName: "closeAnyway"
            look: "danger"
            text: Texts.tr("仍然关闭")
            onClicked: root.contract.closeAnyway()
        },
        DialogSpace {},
        DialogButton {
            objectName: "keepOpen"
            look: "primary"
            text: Texts.tr("不关闭")
            onClicked: root.keepOpen()
        }
    ]
}
