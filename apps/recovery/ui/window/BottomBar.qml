// The bottom bar: the title of the opened location, the help link and, while a session is open
// and nothing runs, the link that ends the session.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    implicitHeight: 30

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.rightMargin: 18
        spacing: 18

        Text {
            objectName: "browseTitle"
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            // A title left by a session that has ended names nothing the window shows.
            text: root.contract.sessionActive ? root.contract.browseTitle : ""
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontSmall
            color: Globals.Palette.textSecondary
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Accessible.name: text
        }
        Text {
            id: helpLink
            objectName: "helpLink"
            Layout.preferredHeight: 30
            text: Globals.Translator.translateText("帮助", Globals.Translator.revision)
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontSmall
            // The pressed blue of the buttons: 5.4:1 on the bar, where the link blue read at 4:1.
            color: Globals.Palette.link
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: if (enabled && visible) root.contract.help()
            activeFocusOnTab: true
            Keys.onPressed: event => KeyPress.press(event, () => root.contract.help())
            // Around the words, inside the bar.
            FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.contract.help()
            }
        }
        Loader {
            objectName: "endSessionSlot"
            active: root.contract.sessionActive && root.contract.page !== 1
                    && !root.contract.copying && !root.contract.busy
            visible: active
            Layout.preferredHeight: 30
            Layout.preferredWidth: item ? (item as Item).implicitWidth : 0
            sourceComponent: EndSessionButton {}
        }
    }
}
