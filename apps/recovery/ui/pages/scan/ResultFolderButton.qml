// The results toolbar's tile that opens the results folder.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

ToolTile {
    readonly property var contract: Globals.MainWindow

    text: Globals.Translator.translateText("打开结果文件夹", Globals.Translator.revision)
    tint: Globals.Palette.accent
    icon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M4 7a2 2 0 012-2h4l2 2h6a2 2 0 012 2v8a2 2 0 01-2 2H6a2 2 0 01-2-2z"/><path d="M11 14l4-4m-3 0h3v3"/></svg>'
    onClicked: contract.openWorkspace()
}
