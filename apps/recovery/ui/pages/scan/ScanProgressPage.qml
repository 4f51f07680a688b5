// The page shown while a scan runs: the progress card, the partitions found so far during a
// partition search, and the note that the disk stays read-only. It shows what the application
// writes; its only action is stopping the scan. In a window too short for them the page
// scrolls, its scroll bar in sight, rather than run into the bar below it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Flickable {
    id: root

    readonly property var contract: Globals.MainWindow
    // The least the column takes: the card, the finder's shortest form and the note, 14 apart.
    readonly property real leastHeight: 32 + progressCard.implicitHeight + hintRow.implicitHeight + 2 * 14
                                        + (finder.active ? finder.Layout.minimumHeight + 14 : 0)

    clip: true
    contentWidth: width
    contentHeight: Math.max(height, leastHeight)
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        objectName: "vbar"
        policy: root.contentHeight > root.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    ColumnLayout {
        objectName: "pageColumn"
        x: 18
        y: 16
        width: Math.max(0, root.width - 36)
        height: Math.max(0, root.contentHeight - 32)
        spacing: Globals.Sizes.spacingRoomy

        ScanProgressCard {
            id: progressCard
            objectName: "progressCard"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            Layout.minimumHeight: implicitHeight
            Layout.maximumHeight: implicitHeight
        }
        Loader {
            id: finder
            objectName: "partitionFinder"
            active: root.contract.foundPartitions.count > 0
            visible: active
            Layout.fillWidth: true
            // Its whole height when there is room; short of room its list scrolls.
            Layout.fillHeight: true
            Layout.preferredHeight: item ? (item as PartitionFinder).contentHeight : 0
            Layout.maximumHeight: item ? (item as PartitionFinder).contentHeight : 0
            Layout.minimumHeight: item ? (item as PartitionFinder).minimumHeight : 0
            sourceComponent: PartitionFinder {}
        }
        RowLayout {
            id: hintRow
            objectName: "hintRow"
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: Globals.Sizes.spacingRegular

            Icon {
                objectName: "lockIcon"
                Layout.alignment: Qt.AlignVCenter
                Layout.preferredWidth: 15
                Layout.preferredHeight: 15
                size: 15
                color: Globals.Palette.textSecondary
                source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 018 0v3"/></svg>'
            }
            Text {
                objectName: "hint"
                Layout.fillWidth: true
                text: Globals.Translator.translateText(
                          "扫描期间这块盘由数据恢复只读独占，结果写在“结果放在”的文件夹里。随时可以停止，已找到的文件会保留。",
                          Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: Globals.Sizes.fontBody
                color: Globals.Palette.textSecondary
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            objectName: "filler"
            Layout.fillHeight: true
            Layout.preferredHeight: 0
        }
    }
}
