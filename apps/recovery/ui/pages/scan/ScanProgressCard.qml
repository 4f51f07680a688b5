// The scan page's green card: picture, title and subtitle, the stop button while the scan
// runs, the bar, the status with the elapsed time, and what was found so far.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root

    readonly property var contract: Globals.MainWindow
    // The stop button keeps its whole label; the title and subtitle wrap in what is left.
    readonly property real stopWidth: stopSlot.item ? (stopSlot.item as SecondaryButton).preferredWidth : 0

    implicitHeight: column.implicitHeight + 30
    radius: Globals.Sizes.radiusMedium
    color: Globals.Palette.successPanel
    border.width: Globals.Sizes.hairline
    border.color: Globals.Palette.successBorder

    ColumnLayout {
        id: column

        x: 18
        y: 14
        width: Math.max(0, root.width - 36)
        spacing: Globals.Sizes.spacingRegular

        Item {
            id: header
            objectName: "headerRow"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(36, titleColumn.height, stopSlot.active ? 32 : 0)

            Image {
                objectName: "picture"
                y: (header.height - 36) / 2
                width: 36
                height: 36
                source: "../../assets/recovery-art.svg"
                sourceSize.width: 72
                sourceSize.height: 72
                smooth: true
            }
            Column {
                id: titleColumn
                objectName: "titleColumn"
                x: 48
                y: (header.height - height) / 2
                // The wider of its two lines, but never past the row.
                width: Math.min(Math.max(title.implicitWidth, subtitle.implicitWidth),
                                Math.max(0, header.width - 48 - (stopSlot.item ? root.stopWidth + 24 : 0)))
                spacing: 0

                Text {
                    id: title
                    objectName: "title"
                    width: titleColumn.width
                    text: root.contract.scanTitle
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontSubtitle
                    font.weight: Font.DemiBold
                    color: Globals.Palette.text
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: subtitle
                    objectName: "subtitle"
                    width: titleColumn.width
                    text: root.contract.scanSubtitle
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontBody
                    color: Globals.Palette.textSecondary
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                id: stopSlot
                objectName: "stopButton"
                active: !root.contract.scanFinishing
                x: header.width - width
                y: (header.height - 32) / 2
                width: root.stopWidth
                height: 32
                sourceComponent: SecondaryButton {
                    text: Globals.Translator.translateText("停止扫描", Globals.Translator.revision)
                    onClicked: Globals.MainWindow.cancelScan()
                }
            }
        }
        ProgressBar {
            objectName: "progressBar"
            label: title.text
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            progress: root.contract.scanProgress
            indeterminate: root.contract.scanIndeterminate
        }
        Item {
            id: statusRow
            objectName: "statusRow"
            // Side by side while both fit on one line; else the elapsed time goes below.
            readonly property bool sideBySide: status.implicitWidth + 16 + elapsed.implicitWidth <= width
            Layout.fillWidth: true
            Layout.preferredHeight: sideBySide ? Math.max(status.height, elapsed.implicitHeight)
                                               : status.height + 4 + elapsed.implicitHeight

            Text {
                id: status
                objectName: "status"
                width: Math.min(implicitWidth, parent.width)
                wrapMode: Text.Wrap
                text: root.contract.scanStatus
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontBody
                color: Globals.Palette.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text

                DiskWaitVoice {
                    objectName: "diskWaitVoice"
                    line: root.contract.scanStatus
                }
            }
            Text {
                id: elapsed
                objectName: "elapsed"
                x: statusRow.sideBySide ? statusRow.width - width : 0
                y: statusRow.sideBySide ? 0 : status.height + 4
                text: root.contract.scanProgressText
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontBody
                color: Globals.Palette.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Text {
            objectName: "found"
            Layout.fillWidth: true
            // An empty line keeps its height, so the card does not jump when the first count arrives.
            Layout.preferredHeight: Math.max(implicitHeight, foundMetrics.height)
            text: root.contract.scanFoundText
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontLarge
            font.weight: Font.DemiBold
            color: Globals.Palette.success
            Accessible.role: Accessible.StaticText
            Accessible.name: text

            FontMetrics {
                id: foundMetrics
                font.pixelSize: Globals.Sizes.fontLarge
                font.weight: Font.DemiBold
            }
        }
    }
}
