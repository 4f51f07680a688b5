// The card at the top of the results: the drive picture, the title with its "只读" badge, and
// the source, file count and results folder, each row only while it has a value.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root

    readonly property var contract: Globals.MainWindow

    implicitHeight: 28 + Math.max(60, column.implicitHeight)
    radius: Globals.Sizes.radiusLarge
    color: Globals.Palette.white
    border.width: Globals.Sizes.hairline
    border.color: Globals.Palette.cardBorder

    Image {
        objectName: "picture"
        x: 20
        y: Math.max(14, (root.height - 60) / 2)
        width: 48
        height: 60
        source: "../../assets/drive.svg"
        sourceSize.width: 96
        sourceSize.height: 120
        smooth: true
    }
    ColumnLayout {
        id: column

        x: 86
        y: 14
        width: Math.max(0, root.width - 106)
        spacing: Globals.Sizes.spacingSmall

        Item {
            objectName: "titleRow"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(title.implicitHeight, badge.height)

            Text {
                id: title
                objectName: "title"
                y: (parent.height - height) / 2
                // Its natural width while the badge still fits after it; elided beyond.
                width: Math.min(implicitWidth, Math.max(0, parent.width - 8 - badge.width))
                text: root.contract.resultTitle
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontHeadingLarge
                font.weight: Font.DemiBold
                color: Globals.Palette.text
                elide: Text.ElideRight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                // The scan's outcome arrives by itself: spoken as an alert, once the keys came
                // to the results. Not said again under a dialog.
                AlertVoice {
                    objectName: "outcome"
                    // With the count found, which the title alone does not say.
                    text: root.contract.resultFileCount !== ""
                          ? title.text + ", " + Globals.Translator.translateText("文件数", Globals.Translator.revision) + " " + root.contract.resultFileCount
                          : title.text
                    live: title.enabled
                }
            }
            AccessBadge {
                id: badge
                objectName: "badge"
                x: title.width + 8
                y: (parent.height - height) / 2
                accessState: "ro"
                badgeText: Globals.Translator.translateText("只读", Globals.Translator.revision)
            }
        }
        Loader {
            objectName: "sourceRow"
            active: root.contract.resultSource !== ""
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
            sourceComponent: InfoRow {
                label: Globals.Translator.translateText("来自", Globals.Translator.revision)
                valueText: Globals.MainWindow.resultSource
            }
        }
        Loader {
            objectName: "fileCountRow"
            active: root.contract.resultFileCount !== ""
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
            sourceComponent: InfoRow {
                label: Globals.Translator.translateText("文件数", Globals.Translator.revision)
                valueText: Globals.MainWindow.resultFileCount
            }
        }
        Loader {
            objectName: "folderRow"
            active: root.contract.resultFolder !== ""
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
            sourceComponent: InfoRow {
                label: Globals.Translator.translateText("结果放在", Globals.Translator.revision)
                linkText: Globals.MainWindow.resultFolder
                onLinkClicked: Globals.MainWindow.openResultFile()
            }
        }
    }
}
