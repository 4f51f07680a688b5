// The bottom bar's link that asks to end the recovery session; the dialog it opens does the rest.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Text {
    id: root
    readonly property var contract: Globals.MainWindow

    function ask() { root.contract.endSessionOpen = true }

    text: Globals.Translator.translateText("结束会话", Globals.Translator.revision)
    textFormat: Text.PlainText
    font.pixelSize: Globals.Sizes.fontSmall
    // The pressed blue of the buttons: 5.4:1 on the bar, where the link blue read at 4:1.
    color: Globals.Palette.link
    verticalAlignment: Text.AlignVCenter
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (root.enabled && root.visible) root.ask()
    activeFocusOnTab: true
    Keys.onPressed: event => KeyPress.press(event, () => root.ask())

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.ask()
    }
    // Around the words, inside the bar.
    FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
}
