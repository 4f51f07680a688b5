// Ends the recovery after asking: the disk goes back to Windows, the results stay in their folder.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow

    function cancel() { root.contract.endSessionOpen = false }
    // The dialog is gone before the application hears of the answer.
    function confirm() {
        root.contract.endSessionOpen = false
        root.contract.endSession()
    }

    title: Globals.Translator.translateText("结束这次恢复？", Globals.Translator.revision)
    // Ending gives the disk back: the dialog opens on keeping the session.
    safeChoice: cancelButton
    onEscapePressed: cancel()
    onReturnPressed: confirm()

    DialogMessage {
        objectName: "message"
        // The step and the sidebar section by the names they carry in this language.
        text: Globals.Translator.translateArgs(
                  "磁盘会还给 Windows，回到“{0}”。扫描结果仍保存在结果文件夹里，可以在左边“{1}”里再次打开。",
                  Globals.Translator.translateText("选择磁盘", Globals.Translator.revision), Globals.Translator.translateText("找回的文件", Globals.Translator.revision), Globals.Translator.revision)
    }

    footer: [
        DialogSpace {},
        DialogButton {
            objectName: "confirm"
            look: "primary"
            text: Globals.Translator.translateText("结束会话", Globals.Translator.revision)
            onClicked: root.confirm()
        },
        DialogButton {
            id: cancelButton
            objectName: "cancel"
            text: Globals.Translator.translateText("取消", Globals.Translator.revision)
            onClicked: root.cancel()
        }
    ]
}
