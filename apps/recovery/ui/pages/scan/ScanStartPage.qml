// The disk page's start bar: one amber pill that starts the chosen method, pale and inert while
// the application prepares the start.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property string startText: Globals.Translator.translateTextArg(
                                            "开始{0}", contract.scanMethodName, Globals.Translator.revision)

    implicitWidth: button.width
    implicitHeight: 40

    Rectangle {
        id: button
        objectName: "startButton"

        x: root.width - width
        y: (root.height - height) / 2
        width: Math.max(200, content.implicitWidth + 48)
        height: 40
        radius: 20
        color: root.contract.busy ? Globals.Palette.startBusy : press.pressed ? Globals.Palette.startPressed : Globals.Palette.startFill
        Accessible.role: Accessible.Button
        Accessible.name: root.startText
        enabled: !root.contract.busy
        activeFocusOnTab: true
        Accessible.onPressAction: if (button.enabled && button.visible) root.contract.startScan()
        Keys.onPressed: event => KeyPress.press(event, () => root.contract.startScan())

        Row {
            id: content
            x: 24 + (button.width - 48 - implicitWidth) / 2
            spacing: Globals.Sizes.spacingRegular

            Text {
                height: 40
                text: "→"
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontHeading
                color: Globals.Palette.text
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "startLabel"
                height: 40
                text: root.contract.busy
                      ? Globals.Translator.translateText("正在准备…", Globals.Translator.revision)
                      : root.startText
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontSubtitle
                font.weight: Font.DemiBold
                // Dark on the orange face (7.7:1); white on it read at 2.2:1.
                color: Globals.Palette.text
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        MouseArea {
            id: press
            anchors.fill: parent
            enabled: !root.contract.busy
            onClicked: root.contract.startScan()
        }
        FocusMark {}
    }
}
