// Windows still has files of the chosen disk open: retry, force the release or give up. The
// application closes the dialog; one answer per showing reaches it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow
    // Set by the first answer; the application closes the dialog and shows a fresh one if asked
    // again, so a second click while the answer is carried out does nothing.
    property bool answered: false

    function answer(callback) {
        if (root.answered) return
        root.answered = true
        root.contract[callback]()
    }

    title: Globals.Translator.translateTextArg("需要 Windows 先让出 {0}", root.contract.releaseDiskName,
                                               Globals.Translator.revision)
    onEscapePressed: answer("cancelForce")
    onReturnPressed: answer("retry")

    DialogMessage {
        objectName: "message"
        text: Globals.Translator.translateText("扫描期间这块盘必须由数据恢复只读独占，否则文件还在变化。现在有程序打开了这块盘上的文件或文件夹（例如文档、资源管理器窗口）。", Globals.Translator.revision)
    }
    DialogMessage {
        objectName: "secondMessage"
        font.pixelSize: Globals.Sizes.fontBody
        color: Globals.Palette.text
        text: Globals.Translator.translateText("关闭这些程序后点“重试”。也可以强制卸载：这些程序里未保存的内容会丢失。", Globals.Translator.revision)
    }

    footer: [
        DialogButton {
            objectName: "force"
            look: "danger"
            text: Globals.Translator.translateText("强制卸载", Globals.Translator.revision)
            onClicked: root.answer("forceRelease")
        },
        DialogSpace {},
        DialogButton {
            objectName: "retry"
            look: "primary"
            text: Globals.Translator.translateText("重试", Globals.Translator.revision)
            onClicked: root.answer("retry")
        },
        DialogButton {
            objectName: "cancel"
            text: Globals.Translator.translateText("取消", Globals.Translator.revision)
            onClicked: root.answer("cancelForce")
        }
    ]
}
