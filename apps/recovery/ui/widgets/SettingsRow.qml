// The button row of the settings window: a name, an optional explanation and an optional
// light push button at the right end.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Ui
import Kestrelvane.Globals as Globals

Item {
    id: root
    property string title
    property string description
    property string buttonText
    property bool buttonEnabled: true
    readonly property alias button: button
    signal clicked()

    TextMetrics { id: labelMetrics; font.pixelSize: Globals.Sizes.fontLarge; text: root.buttonText }
    // The button's label plus 16 at each side, within 140 to 260.
    readonly property real buttonWidth: Math.min(260, Math.max(140, labelMetrics.advanceWidth + 32))
    readonly property bool hasButton: buttonText !== ""

    implicitWidth: texts.implicitWidth + 32 + (hasButton ? 16 + buttonWidth : 0)
    implicitHeight: Math.max(54, 20 + Math.max(texts.implicitHeight, hasButton ? 32 : 0))

    RowLayout {
        x: 16
        y: 10
        width: root.width - 32
        height: root.height - 20
        spacing: Globals.Sizes.spacingWide

        SettingsTextColumn {
            id: texts
            title: root.title
            description: root.description
        }
        Item {
            visible: root.hasButton
            Layout.preferredWidth: root.buttonWidth
            Layout.minimumWidth: root.buttonWidth
            Layout.maximumWidth: root.buttonWidth
            Layout.fillHeight: true
            PushButton {
                id: button
                objectName: "button"
                y: Math.max(root.height - 20 - 32, 0) / 2
                width: root.buttonWidth
                text: root.buttonText
                description: root.title
                enabled: root.buttonEnabled
                onClicked: root.clicked()
            }
        }
    }
}
