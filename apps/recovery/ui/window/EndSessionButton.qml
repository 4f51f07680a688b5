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
    font.pixelSize: 12
    color: "#3567FF"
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
    FocusMark {}
}
