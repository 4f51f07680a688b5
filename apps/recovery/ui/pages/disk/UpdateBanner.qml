// The offer of a newer version above the page: the message and its two answers in an
// information banner, 18 px in from both sides and 12 px below the cell's top.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    // The cell keeps 12 px above the banner and none below; the banner is never below 42 px.
    implicitHeight: banner.height + 12

    NoticeBanner {
        id: banner
        objectName: "banner"
        x: 18
        y: 12
        width: Math.max(0, root.width - 36)
        height: Math.max(implicitHeight, 42)
        kind: "info"
        message: Globals.Translator.translateTextArg("有新版本 {0}。", root.contract.updateVersion,
                                                     Globals.Translator.revision)
        actionText: Globals.Translator.translateText("下载并安装", Globals.Translator.revision)
        secondActionText: Globals.Translator.translateText("以后再说", Globals.Translator.revision)
        onActionClicked: root.contract.downloadUpdate()
        onSecondActionClicked: root.contract.updateLater()
    }
}
