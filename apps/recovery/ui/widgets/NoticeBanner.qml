// The in-page notice: a tinted box with a status icon, an optional title over a wrapped
// message, and up to two buttons.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

Rectangle {
    id: root
    property string kind: "info"
    property string title
    property string message
    property string actionText
    property string secondActionText
    // A message that arrives by itself is an alert a screen reader speaks.
    property bool announced: false
    signal actionClicked()
    signal secondActionClicked()

    readonly property int lookIndex: kind === "info" ? 0 : kind === "ok" ? 1 : 2
    readonly property var looks: [
        { fill: Globals.Palette.infoSoft, border: Globals.Palette.infoBorder, icon: Globals.Palette.accent,
          shapes: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>' },
        { fill: Globals.Palette.successSoft, border: Globals.Palette.successBorder, icon: Globals.Palette.success,
          shapes: '<circle cx="12" cy="12" r="9"/><path d="M8 12l3 3 5-5"/>' },
        { fill: Globals.Palette.warningSoft, border: Globals.Palette.warningBorder, icon: Globals.Palette.warning,
          shapes: '<path d="M12 3l9.5 17h-19z"/><path d="M12 10v4M12 17h.01"/>' }
    ]
    readonly property var look: looks[lookIndex]
    readonly property bool anyButton: actionText !== "" || secondActionText !== ""
    // The height the banner asks for at its width; its own height never goes below 42.
    readonly property real contentHeight: 16 + Math.max(18, column.implicitHeight, anyButton ? 28 : 0)

    implicitHeight: Math.max(42, contentHeight)
    height: implicitHeight
    Layout.preferredHeight: contentHeight
    Layout.minimumHeight: contentHeight
    radius: Globals.Sizes.radiusPanel
    color: look.fill
    border.width: Globals.Sizes.hairline
    border.color: look.border

    RowLayout {
        x: 14
        y: 8
        width: root.width - 28
        height: root.height - 16
        spacing: Globals.Sizes.spacingLarge

        Icon {
            objectName: "icon"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            size: 18
            color: root.look.icon
            source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">'
                    + root.look.shapes + '</svg>'
        }
        ColumnLayout {
            id: column
            objectName: "column"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: Globals.Sizes.spacingTiny
            Text {
                objectName: "title"
                Layout.fillWidth: true
                visible: root.title !== ""
                text: root.title
                textFormat: Text.PlainText
                color: Globals.Palette.text
                font.pixelSize: Globals.Sizes.fontBody
                font.weight: 600
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "message"
                Layout.fillWidth: true
                text: root.message
                textFormat: Text.PlainText
                color: Globals.Palette.text
                font.pixelSize: Globals.Sizes.fontBody
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                // An alert while its page takes input: a dialog over it does not say it again.
                AlertVoice {
                    text: root.announced ? root.message : ""
                    live: root.enabled
                }
            }
        }
        // The buttons take their words and give their clicks through their slots.
        Loader {
            id: actionSlot
            Layout.alignment: Qt.AlignTop
            active: root.actionText !== ""
            visible: active
            sourceComponent: BannerButton { objectName: "action" }
            Binding { target: actionSlot.item; property: "label"; value: root.actionText }
            Connections {
                target: actionSlot.item
                function onClicked() { root.actionClicked() }
            }
        }
        Loader {
            id: secondActionSlot
            Layout.alignment: Qt.AlignTop
            active: root.secondActionText !== ""
            visible: active
            sourceComponent: BannerButton { objectName: "secondAction" }
            Binding { target: secondActionSlot.item; property: "label"; value: root.secondActionText }
            Connections {
                target: secondActionSlot.item
                function onClicked() { root.secondActionClicked() }
            }
        }
    }

    component BannerButton: Rectangle {
        id: button
        property string label
        signal clicked()
        width: buttonText.implicitWidth + 24
        height: 28
        implicitWidth: width
        implicitHeight: 28
        radius: Globals.Sizes.radiusControl
        color: Globals.Palette.white
        border.width: Globals.Sizes.hairline
        border.color: Globals.Palette.divider
        Accessible.role: Accessible.Button
        Accessible.name: label
        Accessible.onPressAction: if (enabled && visible) clicked()
        activeFocusOnTab: true
        Keys.onPressed: event => KeyPress.press(event, () => button.clicked())
        Text {
            id: buttonText
            x: (button.width - width) / 2
            y: (28 - height) / 2
            text: button.label
            textFormat: Text.PlainText
            color: Globals.Palette.text
            font.pixelSize: Globals.Sizes.fontBody
        }
        MouseArea {
            anchors.fill: parent
            onClicked: button.clicked()
        }
        FocusMark {}
    }
}
