// The light green card of a running copy to this PC: the heading with "停止", the bar and the
// copy's own progress text. "停止" sets the copy's stop flag through the contract.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property alias stopButton: stop
    // The spacer and "停止" share what the heading leaves.
    readonly property var topShares: RowShares.widths(
        Math.max(0, column.width - heading.implicitWidth),
        [{ minimum: 0, preferred: 0, stretch: 1 },
         { minimum: stop.minimumWidth, preferred: stop.preferredWidth, stretch: 1 }])

    implicitHeight: column.implicitHeight + 28
    radius: Globals.Sizes.radiusMedium
    color: Globals.Palette.successPanel
    border.width: Globals.Sizes.hairline
    border.color: Globals.Palette.successBorder

    ColumnLayout {
        id: column

        x: 14
        y: 14
        width: Math.max(0, root.width - 28)
        spacing: Globals.Sizes.spacingMedium

        Item {
            objectName: "topRow"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(heading.implicitHeight, 32)

            Text {
                id: heading
                objectName: "heading"
                y: (parent.height - height) / 2
                width: Math.min(implicitWidth, parent.width - stop.width)
                text: Globals.Translator.translateText("正在恢复到这台电脑…", Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontLarge
                font.weight: Font.DemiBold
                color: Globals.Palette.text
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SecondaryButton {
                id: stop
                objectName: "stopButton"
                x: parent.width - width
                y: (parent.height - 32) / 2
                width: root.topShares[1]
                text: Globals.Translator.translateText("停止", Globals.Translator.revision)
                onClicked: root.contract.cancelCopy()
            }
        }
        ProgressBar {
            objectName: "progressBar"
            label: heading.text
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            progress: root.contract.copyProgress
            indeterminate: root.contract.copyIndeterminate
        }
        Text {
            objectName: "detail"
            Layout.fillWidth: true
            text: root.contract.copyStatus
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontSmall
            color: Globals.Palette.textSecondary
            wrapMode: Text.Wrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
