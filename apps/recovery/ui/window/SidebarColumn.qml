// The dark sidebar column: a drag strip, the scrolling disk list, the engine's status line and
// the footer with the product name and the settings button.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    // Where the keys come to in the sidebar: the disk list's stop.
    function keysTarget() { return sidebarList.keysTarget() }
    // Where keys lost with a disk row that went come back to; null when they were not.
    function keysBackToList() { return sidebarList.keysBackToList() }

    ColumnLayout {
        anchors.fill: parent
        anchors.bottomMargin: 10
        spacing: 0

        DragArea {
            Layout.preferredWidth: 290
            Layout.preferredHeight: 32
            // A second press close in time and place maximises: the move handler sees it, so
            // the double click is not passed on as well.
            onMoveWindow: root.contract.moveWindow()
        }
        SidebarList {
            id: sidebarList
            objectName: "sidebarList"
            Layout.preferredWidth: 290
            Layout.fillHeight: true
            Layout.minimumHeight: 0
        }
        // The disk list's problem (the engine not ready): 258 px at x 16, as tall as its
        // wrapped text.
        Loader {
            objectName: "engineStatus"
            active: root.contract.engineStatus !== ""
            visible: active
            Layout.preferredWidth: 290
            Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
            sourceComponent: Item {
                implicitHeight: statusText.implicitHeight
                Text {
                    id: statusText
                    objectName: "engineStatusText"
                    x: 16
                    width: 258
                    text: Globals.MainWindow.engineStatus
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Globals.Sizes.fontSmall
                    color: Globals.Palette.sidebarTextMuted
                    Accessible.name: text
                }
            }
        }
        Rectangle {
            Layout.preferredWidth: 290
            Layout.preferredHeight: Globals.Sizes.hairline
            color: Globals.Palette.sidebarDivider
        }
        Item {
            objectName: "footer"
            Layout.preferredWidth: 290
            Layout.preferredHeight: 64

            Image {
                x: 16
                y: 16
                width: 24
                height: 24
                objectName: "logo"
                source: "../assets/logo.svg"
                sourceSize.width: 48
                sourceSize.height: 48
                smooth: true
            }
            Text {
                x: 50
                y: 16
                width: 290 - 50 - 10 - 32 - 16
                height: 32
                text: Globals.Translator.translateText("Kestrelvane 数据恢复", Globals.Translator.revision)
                textFormat: Text.PlainText
                color: Globals.Palette.sidebarText
                font.pixelSize: Globals.Sizes.fontLarge
                font.weight: 600
                // A long translated name is set smaller before it is cut.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                Accessible.name: text
            }
            Rectangle {
                objectName: "settingsButton"
                x: 290 - 16 - 32
                y: 16
                width: 32
                height: 32
                radius: Globals.Sizes.radiusControl
                color: settingsPress.containsMouse ? Globals.Palette.sidebarButtonHover : "transparent"
                Accessible.role: Accessible.Button
                Accessible.name: Globals.Translator.translateText("设置", Globals.Translator.revision)
                Accessible.onPressAction: if (enabled && visible) root.contract.settingsOpen = true
                activeFocusOnTab: true
                Keys.onPressed: event => KeyPress.press(event, () => root.contract.settingsOpen = true)
                FocusMark { border.color: Globals.Palette.focusRingOnDark }
                Icon {
                    x: 6
                    y: 6
                    size: 20
                    color: Globals.Palette.sidebarText
                    source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 00.3 1.8l.1.1a2 2 0 11-2.8 2.8l-.1-.1a1.7 1.7 0 00-1.8-.3 1.7 1.7 0 00-1 1.5V21a2 2 0 11-4 0v-.1a1.7 1.7 0 00-1.1-1.5 1.7 1.7 0 00-1.8.3l-.1.1a2 2 0 11-2.8-2.8l.1-.1a1.7 1.7 0 00.3-1.8 1.7 1.7 0 00-1.5-1H3a2 2 0 110-4h.1a1.7 1.7 0 001.5-1.1 1.7 1.7 0 00-.3-1.8l-.1-.1a2 2 0 112.8-2.8l.1.1a1.7 1.7 0 001.8.3H9a1.7 1.7 0 001-1.5V3a2 2 0 114 0v.1a1.7 1.7 0 001 1.5 1.7 1.7 0 001.8-.3l.1-.1a2 2 0 112.8 2.8l-.1.1a1.7 1.7 0 00-.3 1.8V9a1.7 1.7 0 001.5 1H21a2 2 0 110 4h-.1a1.7 1.7 0 00-1.5 1z"/></svg>'
                }
                MouseArea {
                    id: settingsPress
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: root.contract.settingsOpen = true
                }
            }
        }
    }
}
