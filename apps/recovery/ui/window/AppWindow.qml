// The application's one top-level window: borderless, its own chrome drawn by the content.
import QtQuick
import QtQuick.Window
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Window {
    id: window

    // How often the keys moved, and whether the content is about to hand them on: a text said
    // by itself waits until they rest.
    property int keysMoves: 0
    readonly property bool keysMoving: content.handingKeys

    flags: Qt.Window | Qt.FramelessWindowHint
    minimumWidth: 1000
    minimumHeight: 640
    width: 1240
    height: 780
    color: Globals.Palette.sidebar
    title: Globals.Translator.translateText("Kestrelvane 数据恢复", Globals.Translator.revision)
    onActiveFocusItemChanged: keysMoves++

    WindowContent {
        id: content
        anchors.fill: parent
    }
}
