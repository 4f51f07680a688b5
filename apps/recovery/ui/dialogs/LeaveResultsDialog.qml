// Leaving scan results asks first: they come back only with a new scan. The application closes it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow

    title: Globals.Translator.translateText("离开这些扫描结果？", Globals.Translator.revision)
    // Both keys mean stay: only the button leaves.
    onEscapePressed: root.contract.leaveCancel()
    onReturnPressed: root.contract.leaveCancel()

    DialogMessage {
        objectName: "message"
        text: Globals.Translator.translateText("离开后要重新扫描才能再看到这些文件。已经恢复到这台电脑上的文件不受影响。", Globals.Translator.revision)
    }

    footer: [
        DialogSpace {},
        DialogButton {
            objectName: "leave"
            look: "danger"
            text: Globals.Translator.translateText("离开", Globals.Translator.revision)
            onClicked: root.contract.leaveConfirm()
        },
        DialogButton {
            objectName: "stay"
            look: "primary"
            text: Globals.Translator.translateText("留在这里", Globals.Translator.revision)
            onClicked: root.contract.leaveCancel()
        }
    ]
}
