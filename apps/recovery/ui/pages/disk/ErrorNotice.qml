// The failure notice above the page: the application's message in a warning banner with one
// button, "知道了" or the action the application names; which callback the button raises is
// decided when it is clicked.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    function answer() {
        if (contract.errorAction === "")
            contract.dismissError()
        else
            contract.runErrorAction()
    }

    implicitHeight: banner.height + 12

    NoticeBanner {
        id: banner
        objectName: "banner"
        x: 18
        y: 12
        width: Math.max(0, root.width - 36)
        height: Math.max(implicitHeight, 42)
        kind: "warn"
        message: root.contract.errorText
        announced: true
        actionText: root.contract.errorAction !== ""
                    ? root.contract.errorAction
                    : Globals.Translator.translateText("知道了", Globals.Translator.revision)
        onActionClicked: root.answer()
    }
}
