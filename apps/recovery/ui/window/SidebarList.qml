// The sidebar's scrolling list: the disks this program can use, a hint while there are none,
// the disks held elsewhere under "其他磁盘", and the saved results under "找回的文件".
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Flickable {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property bool rowsReact: !contract.copying

    function tr(source) {
        return Globals.Translator.translateText(source, Globals.Translator.revision)
    }
    // The sidebar rows speak the widget's names.
    function rowOf(entry) {
        return {
            warningText: entry.warningText, driveLetters: entry.statusText,
            detailText: entry.detailText, stateText: entry.badgeText,
            displayName: entry.displayName, dimmed: entry.unavailable,
            canEject: entry.ejectable, otherDisk: entry.otherDisk, multiDisk: entry.multiDisk
        }
    }

    clip: true
    contentWidth: width
    contentHeight: list.implicitHeight
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: list
        width: root.width

        SidebarSection {
            width: list.width
            title: root.tr("磁盘")
        }
        Repeater {
            objectName: "availableDisks"
            model: root.contract.disks
            DiskListItem {
                required property int index
                required property var model
                visible: !model.otherDisk
                height: visible ? 58 : 0
                width: list.width
                disk: root.rowOf(model)
                selected: root.contract.selectedDisk === index
                onClicked: if (root.rowsReact) root.contract.selectDisk(index)
            }
        }
        Text {
            objectName: "emptyDiskHint"
            visible: diskCount.count === 0
            width: list.width
            padding: 16
            text: root.tr("插入 U 盘、SD 卡或移动硬盘，\n它会出现在这里。")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: "#AEB3C7"
        }
        Repeater {
            id: diskCount
            objectName: "otherDisks"
            model: root.contract.disks
            Column {
                required property int index
                required property var model
                width: list.width
                visible: model.otherDisk
                SidebarSection {
                    // A run of other disks begins here.
                    visible: diskCount.count >= 0 && !root.contract.disks.otherDiskAt(index - 1)
                    width: list.width
                    title: root.tr("其他磁盘")
                }
                DiskListItem {
                    width: list.width
                    disk: root.rowOf(parent.model)
                    selected: root.contract.selectedDisk === parent.index
                    onClicked: if (root.rowsReact) root.contract.selectDisk(parent.index)
                }
            }
        }
        SidebarSection {
            objectName: "foundResultsHeader"
            visible: results.count > 0
            width: list.width
            title: root.tr("找回的文件")
        }
        Repeater {
            id: results
            objectName: "foundResults"
            model: root.contract.foundResults
            DiskListItem {
                required property int index
                required property var model
                width: list.width
                disk: root.rowOf(model)
                selected: root.contract.page === 2 && root.contract.selectedResult === index
                onClicked: if (root.rowsReact && root.contract.page !== 1) root.contract.selectResult(index)
            }
        }
    }
}
