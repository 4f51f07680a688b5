// The toolbar tile that opens a disk image file as a disk; it works on the disk page only.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

ToolTile {
    readonly property var contract: Globals.MainWindow

    text: Globals.Translator.translateText("添加磁盘镜像", Globals.Translator.revision)
    enabled: contract.page === 0
    tint: Globals.Palette.accent
    icon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M14 3H6v18h7"/><path d="M14 3l4 4v6"/><path d="M18 16v6M15 19h6"/></svg>'
    onClicked: contract.addImage()
}
