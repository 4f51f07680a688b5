// Leaving scan results asks first: they come back only with a new scan. The application closes it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

DialogFrame {
    id: root
    readonly property var contract: Globals.MainWindow

    title: Texts.tr("离开这些扫描结果？")
    // Both keys mean stay: only the button leaves.
    onEscapePressed: root.contract.leaveCancel()
    onReturnPressed: root.contract.leaveCancel()

    DialogMessage {
        objectName: "message"
        text: Texts.tr("离开后要重新扫描才能再看到这些文件。已经恢复到这台电脑上的文件不受影响。")
    }

    footer: [
        DialogSpace {},
        DialogButton {
            objectName: "leave"
            look: "danger"
            text: Texts.tr("离开")
            onClicked: root.contract.leaveConfirm()
        },
        DialogButton {
            objectName: "stay"
            look: "primary"
            text: Texts.tr("留在这里")
            onClicked: root.contract.leaveCancel()
        }
    ]
}
