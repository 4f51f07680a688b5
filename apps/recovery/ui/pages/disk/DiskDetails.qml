// The selected disk at a glance: a white card with the drive, its name, badges and four rows,
// and beside it a card with the used-space gauge and the capacity figures. Everything shown
// comes from the disk's details record (a typed record: a field is read by its name) and the
// results folder texts.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property var details: contract.diskDetails
    readonly property bool usageKnown: details.flag

    // The two cards share the width 1.35 : 1 after the 14 px gap; the gauge card keeps 260, or
    // what its figures need beside the gauge when that is more. In a narrow window the gauge
    // card gives way to its minimum first, and the drive picture leaves its room to the rows.
    readonly property real shared: Math.max(0, width - 14)
    readonly property real gaugeCardMinimum: Math.max(260, 22 + 118 + 22 + figures.naturalWidth + 22)
    readonly property real gaugeCardWidth: Math.min(shared, Math.max(gaugeCardMinimum,
                                                                     Math.min(shared / 2.35, shared - 480)))
    readonly property real infoCardWidth: Math.max(0, shared - gaugeCardWidth)
    readonly property bool pictureShown: infoCardWidth - 20 - 74 - 18 - 20 >= 320
    readonly property real cardHeight: Math.max(root.pictureShown ? 92 : 0, info.implicitHeight) + 32

    implicitHeight: cardHeight

    Rectangle {
        objectName: "infoCard"
        width: root.infoCardWidth
        height: root.height
        color: Globals.Palette.white
        border.width: Globals.Sizes.hairline
        border.color: Globals.Palette.cardBorder
        radius: Globals.Sizes.radiusLarge
        clip: true

        Image {
            objectName: "driveIllustration"
            visible: root.pictureShown
            x: 20
            y: 16 + Math.max(0, (parent.height - 32 - 92) / 2)
            width: 74
            height: 92
            source: "../../assets/drive_illustration.svg"
            sourceSize.width: 148
            sourceSize.height: 184
            smooth: true
            Accessible.ignored: true
        }
        Column {
            id: info
            objectName: "infoColumn"
            x: root.pictureShown ? 20 + 74 + 18 : 20
            y: 16
            width: Math.max(0, parent.width - x - 20)
            spacing: 5

            // The title with its badges packed to the left; when the whole name does not fit
            // beside them, the badges take a line of their own below it and the title the row.
            Item {
                id: titleRow
                objectName: "titleRow"
                width: info.width
                height: badgesBeside ? lineHeight : title.implicitHeight + 4 + badgeLine.height

                readonly property real badgesWidth: fsBadge.cellWidth + kindBadge.cellWidth
                readonly property real badgeHeight: Math.max(fsBadge.badgeHeight, kindBadge.badgeHeight)
                readonly property real lineHeight: Math.max(title.implicitHeight, badgeHeight)
                readonly property bool badgesBeside: title.implicitWidth + badgesWidth <= width
                // Below the title, a kind badge too wide beside the other takes a line of its own.
                readonly property bool kindOwnLine: !badgesBeside && fsBadge.cellWidth > 0
                                                    && badgesWidth - 8 > width

                Text {
                    id: title
                    objectName: "title"
                    width: Math.min(implicitWidth, titleRow.badgesBeside ? titleRow.width - titleRow.badgesWidth
                                                                         : titleRow.width)
                    height: titleRow.badgesBeside ? titleRow.height : implicitHeight
                    text: root.details.name
                    textFormat: Text.PlainText
                    font.pixelSize: Globals.Sizes.fontTitle
                    font.weight: 600
                    color: Globals.Palette.text
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Accessible.name: text
                }
                Item {
                    id: badgeLine
                    objectName: "badgeLine"
                    x: titleRow.badgesBeside ? title.width : -8
                    y: titleRow.badgesBeside ? 0 : title.implicitHeight + 4
                    height: titleRow.badgesBeside ? titleRow.lineHeight
                          : titleRow.kindOwnLine ? fsBadge.badgeHeight + 4 + kindBadge.badgeHeight
                          : titleRow.badgeHeight

                    DiskDetailBadge {
                        id: fsBadge
                        objectName: "fileSystemBadge"
                        x: cellWidth > 0 ? 8 : 0
                        rowHeight: titleRow.kindOwnLine ? badgeHeight : parent.height
                        badgeText: root.details.fileSystem
                        accessState: ""
                    }
                    DiskDetailBadge {
                        id: kindBadge
                        objectName: "kindBadge"
                        x: (titleRow.kindOwnLine ? 0 : fsBadge.cellWidth) + (cellWidth > 0 ? 8 : 0)
                        y: titleRow.kindOwnLine ? fsBadge.badgeHeight + 4 : Math.max(0, (rowHeight - (badgeHeight + 2)) / 2)
                        rowHeight: parent.height
                        // On a line of its own it is cut at the card's edge.
                        maximumWidth: titleRow.kindOwnLine ? titleRow.width : Infinity
                        badgeText: root.details.kind
                        accessState: root.details.accessState
                    }
                }
            }
            InfoRow {
                objectName: "volumesRow"
                width: info.width
                height: implicitHeight
                label: Globals.Translator.translateText("卷", Globals.Translator.revision)
                valueText: root.details.volumeLine
            }
            InfoRow {
                objectName: "connectionRow"
                width: info.width
                height: implicitHeight
                label: Globals.Translator.translateText("连接", Globals.Translator.revision)
                valueText: root.details.connection
            }
            InfoRow {
                objectName: "resultsFolderRow"
                width: info.width
                height: implicitHeight
                label: Globals.Translator.translateText("结果放在", Globals.Translator.revision)
                linkText: root.contract.resultsFolder
                // Without a folder the note stands alone (it says why there is none).
                valueText: root.contract.resultsFolder === "" && root.contract.resultsFolderNote !== ""
                           ? root.contract.resultsFolderNote : "· " + root.contract.resultsFolderNote
                actionText: Globals.Translator.translateText("选择…", Globals.Translator.revision)
                actionName: label + " " + actionText
                onLinkClicked: root.contract.openWorkspace()
                onActionClicked: root.contract.chooseWorkspace()
            }
            InfoRow {
                objectName: "hintRow"
                width: info.width
                height: implicitHeight
                label: root.details.noteTitle
                valueText: root.details.note
            }
        }
    }
    Rectangle {
        objectName: "gaugeCard"
        x: root.infoCardWidth + 14
        width: root.gaugeCardWidth
        height: root.height
        color: Globals.Palette.white
        border.width: Globals.Sizes.hairline
        border.color: Globals.Palette.cardBorder
        radius: Globals.Sizes.radiusLarge
        clip: true

        UsageGauge {
            objectName: "gauge"
            x: 22
            y: 14 + Math.max(0, (parent.height - 28 - 118) / 2)
            usedFraction: root.details.usedFraction
            usageKnown: root.usageKnown
        }
        Column {
            id: figures
            objectName: "figures"
            // The widest label and value side by side, 8 px apart.
            readonly property real naturalWidth: Math.max(totalRow.implicitWidth, usedRow.item ? (usedRow.item as Item).implicitWidth : 0,
                                                          freeRow.item ? (freeRow.item as Item).implicitWidth : 0)
            x: 22 + 118 + 22
            y: Math.max(14, (parent.height - height) / 2)
            width: Math.max(0, parent.width - x - 22)
            spacing: Globals.Sizes.spacingMedium

            CapacityBar {
                id: totalRow
                objectName: "totalRow"
                width: parent.width
                label: Globals.Translator.translateText("总容量", Globals.Translator.revision)
                valueText: root.details.capacity
            }
            DiskDetailFigure {
                id: usedRow
                objectName: "usedRow"
                width: parent.width
                shown: root.usageKnown
                label: Globals.Translator.translateText("已用", Globals.Translator.revision)
                valueText: root.details.used
            }
            DiskDetailFigure {
                id: freeRow
                objectName: "freeRow"
                width: parent.width
                shown: root.usageKnown
                label: Globals.Translator.translateText("可用", Globals.Translator.revision)
                valueText: root.details.free
            }
        }
    }
}
