// The application's one top-level window: borderless, its own chrome drawn by the content.
import QtQuick
import QtQuick.Window
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Window {
    id: window
    flags: Qt.Window | Qt.FramelessWindowHint
    minimumWidth: 1000
    minimumHeight: 640
    width: 1240
    height: 780
    color: Globals.Palette.sidebar
    title: Globals.Translator.translateText("Kestrelvane 数据恢复", Globals.Translator.revision)

    WindowContent {
        anchors.fill: parent
    }
}
