// The title bar of the borderless window: a drag area and the three caption buttons. It only
// raises the window's callbacks; the application moves, sizes and closes the native window.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    implicitHeight: 32

    DragArea {
        objectName: "dragArea"
        x: 0
        width: Math.max(0, root.width - 138)
        height: 32
        // A second press close in time and place maximises: the move handler sees it, so
        // the double click is not passed on as well.
        onMoveWindow: root.contract.moveWindow()
    }
    TitleBarButton {
        objectName: "minimize"
        x: root.width - 138
        height: 32
        kind: "min"
        label: Globals.Translator.translateText("最小化", Globals.Translator.revision)
        onClicked: root.contract.minimizeWindow()
    }
    TitleBarButton {
        objectName: "maximize"
        x: root.width - 92
        height: 32
        kind: root.contract.maximized ? "restore" : "max"
        label: Globals.Translator.translateText(root.contract.maximized ? "还原" : "最大化",
                                                Globals.Translator.revision)
        onClicked: root.contract.toggleMaximize()
    }
    TitleBarButton {
        objectName: "close"
        x: root.width - 46
        height: 32
        kind: "close"
        label: Globals.Translator.translateText("关闭", Globals.Translator.revision)
        onClicked: root.contract.closeWindow()
    }
}
