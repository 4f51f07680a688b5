// The recover tile of the results toolbar: copies the selected entries, or the whole folder
// shown while nothing is selected. Off while a copy runs.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

ToolTile {
    readonly property var contract: Globals.MainWindow

    text: contract.selectedCount > 0
          ? Globals.Translator.translateTextArg("恢复所选 ({0})", String(contract.selectedCount),
                                                Globals.Translator.revision)
          : Globals.Translator.translateText("恢复此文件夹", Globals.Translator.revision)
    enabled: !contract.copying
    // The count stays in sight: the tile keeps room for its label on two lines.
    floorWidth: twoLineWidth + 8
    Layout.minimumWidth: Math.max(52, twoLineWidth + 10)
    Layout.preferredWidth: Math.max(62, Math.min(textWidth + 14, 118), twoLineWidth + 10)
    tint: Globals.Palette.success
    icon: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><path d="M12 4v11M7 10l5 5 5-5"/><path d="M5 19h14"/></svg>'
    // The count at the moment of the click decides.
    onClicked: contract.selectedCount > 0 ? contract.recoverSelected() : contract.recoverAll()
}
