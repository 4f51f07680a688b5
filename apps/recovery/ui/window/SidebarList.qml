// The sidebar's scrolling list: the disks this program can use, a hint while there are none,
// the disks held elsewhere under "其他磁盘", and the saved results under "找回的文件".
// Both disk sections walk the whole disk list; a row belongs to one of them by its own flag.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Flickable {
    id: root
    readonly property var contract: Globals.MainWindow
    // The width of the list's rows, headers and hint.
    readonly property real listWidth: width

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
    // Rows ignore presses while found files are being copied.
    function pickDisk(index) {
        if (!contract.copying) contract.selectDisk(index)
    }
    function pickResult(index) {
        if (!contract.copying && contract.page !== 1) contract.selectResult(index)
    }

    clip: true
    contentWidth: width
    contentHeight: Math.max(list.implicitHeight, height)
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: list
        width: root.listWidth

        SidebarSection {
            objectName: "disksHeader"
            width: root.listWidth
            height: 38
            title: root.tr("磁盘")
        }
        Repeater {
            id: ordinaryRows
            objectName: "ordinaryDiskRows"
            model: root.contract.disks
            // OrdinaryDiskRow: the disk's row while no other program holds it, else no height.
            Loader {
                id: slot
                required property int index
                required property var model
                objectName: "ordinaryDiskRow" + index
                active: !slot.model.otherDisk
                width: root.listWidth
                height: active ? 58 : 0
                sourceComponent: DiskListItem {
                    objectName: "diskItem"
                    width: root.listWidth
                    disk: root.rowOf(slot.model)
                    selected: root.contract.selectedDisk === slot.index
                    onClicked: root.pickDisk(slot.index)
                }
            }
        }
        Loader {
            objectName: "emptyDiskHint"
            active: ordinaryRows.count === 0
            // Gone from the column, not just empty, once there are disks.
            visible: active
            x: 16
            sourceComponent: Text {
                // A long translation wraps inside the sidebar.
                width: root.listWidth - 32
                wrapMode: Text.Wrap
                text: root.tr("插入 U 盘、SD 卡或移动硬盘，\n它会出现在这里。")
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.Normal
                color: "#AEB3C7"
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignTop
                Accessible.name: text
            }
        }
        Repeater {
            objectName: "diskGroups"
            model: root.contract.disks
            // DiskGroup: "其他磁盘" above the first of a run of held disks, then the held disk.
            Column {
                id: group
                required property int index
                required property var model
                objectName: "diskGroup" + index
                width: root.listWidth

                Loader {
                    objectName: "otherDisksHeader"
                    active: group.model.otherDisksRunStart === true
                    width: root.listWidth
                    height: active ? 38 : 0
                    sourceComponent: SidebarSection {
                        width: root.listWidth
                        height: 38
                        title: root.tr("其他磁盘")
                    }
                }
                Loader {
                    objectName: "heldDiskRow"
                    active: group.model.otherDisk === true
                    width: root.listWidth
                    height: active ? 58 : 0
                    sourceComponent: DiskListItem {
                        objectName: "diskItem"
                        width: root.listWidth
                        disk: root.rowOf(group.model)
                        selected: root.contract.selectedDisk === group.index
                        onClicked: root.pickDisk(group.index)
                    }
                }
            }
        }
        Loader {
            objectName: "foundResultsHeader"
            active: results.count > 0
            width: root.listWidth
            height: active ? 38 : 0
            sourceComponent: SidebarSection {
                width: root.listWidth
                height: 38
                title: root.tr("找回的文件")
            }
        }
        Repeater {
            id: results
            objectName: "foundResults"
            model: root.contract.foundResults
            DiskListItem {
                required property int index
                required property var model
                objectName: "foundResultRow" + index
                width: root.listWidth
                height: 58
                disk: root.rowOf(model)
                selected: root.contract.page === 2 && root.contract.selectedResult === index
                onClicked: root.pickResult(index)
            }
        }
    }
}
