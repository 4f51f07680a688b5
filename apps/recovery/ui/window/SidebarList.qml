// The sidebar's scrolling list: the disks this program can use, a hint while there are none,
// the disks held elsewhere under "其他磁盘", and the saved results under "找回的文件".
// Both disk sections walk the whole disk list; a row belongs to one of them by its own flag.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Flickable {
    id: root
    readonly property var contract: Globals.MainWindow
    // The width of the list's rows, headers and hint: beside the scroll bar while it shows.
    readonly property real listWidth: width - (vbar.visible ? vbar.width : 0)

    function tr(source) {
        return Globals.Translator.translateText(source, Globals.Translator.revision)
    }

    clip: true
    contentWidth: width
    contentHeight: Math.max(list.implicitHeight, height)
    boundsBehavior: Flickable.StopAtBounds
    // Shown whenever the rows do not all fit (a short window), so the hidden ones are plain to see.
    ScrollBar.vertical: ScrollBar {
        id: vbar
        objectName: "vbar"
        policy: root.contentHeight > root.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    Column {
        id: list
        width: root.listWidth

        SidebarSection {
            objectName: "disksHeader"
            width: root.listWidth
            height: 38
            title: root.tr("磁盘")
        }
        // While the read test holds the program, why the rows take no presses.
        Loader {
            objectName: "heldHint"
            active: root.contract.healthTesting
            visible: active
            x: 16
            width: root.listWidth - 32
            sourceComponent: Text {
                objectName: "heldHintText"
                wrapMode: Text.Wrap
                bottomPadding: 8
                text: Globals.Translator.translateText("正在检测磁盘：检测结束前不能换盘。",
                                                       Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Globals.Palette.sidebarWarningText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Repeater {
            id: ordinaryRows
            objectName: "ordinaryDiskRows"
            model: root.contract.disks
            // OrdinaryDiskRow: the disk's row while no other program holds it, else no height.
            DiskRowSlot {
                required property int index
                required property var model
                objectName: "ordinaryDiskRow" + index
                active: !model.otherDisk
                width: parent.width
                row: model
                rowIndex: index
            }
        }
        Loader {
            objectName: "emptyDiskHint"
            active: ordinaryRows.count === 0
            // Gone from the column, not just empty, once there are disks.
            visible: active
            x: 16
            // A long translation wraps inside the sidebar.
            width: root.listWidth - 32
            sourceComponent: Text {
                wrapMode: Text.Wrap
                text: Globals.Translator.translateText("插入 U 盘、SD 卡或移动硬盘，\n它会出现在这里。",
                                                       Globals.Translator.revision)
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.Normal
                color: Globals.Palette.sidebarTextMuted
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
                width: parent.width

                Loader {
                    objectName: "otherDisksHeader"
                    active: group.model.otherDisksRunStart === true
                    width: group.width
                    height: active ? 38 : 0
                    sourceComponent: SidebarSection {
                        height: 38
                        title: Globals.Translator.translateText("其他磁盘", Globals.Translator.revision)
                    }
                }
                DiskRowSlot {
                    objectName: "heldDiskRow"
                    active: group.model.otherDisk === true
                    width: group.width
                    row: group.model
                    rowIndex: group.index
                }
            }
        }
        Loader {
            objectName: "foundResultsHeader"
            active: results.count > 0
            width: root.listWidth
            height: active ? 38 : 0
            sourceComponent: SidebarSection {
                height: 38
                title: Globals.Translator.translateText("找回的文件", Globals.Translator.revision)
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
                width: parent.width
                height: 58
                disk: SidebarRows.rowOf(model)
                selected: Globals.MainWindow.page === 2 && Globals.MainWindow.selectedResult === index
                opacity: Globals.MainWindow.healthTesting ? 0.5 : 1
                onClicked: if (!Globals.MainWindow.copying && !Globals.MainWindow.healthTesting
                                   && Globals.MainWindow.page !== 1)
                               Globals.MainWindow.selectResult(index)
            }
        }
    }

    // A disk's row, made while `active`, else no height. Rows ignore presses while found files
    // are being copied, and while the read test holds the program (dimmed, the hint says why).
    component DiskRowSlot: Loader {
        id: rowSlot
        required property var row
        required property int rowIndex
        height: active ? 58 : 0
        opacity: Globals.MainWindow.healthTesting ? 0.5 : 1
        sourceComponent: Component { DiskListItem { objectName: "diskItem" } }
        Binding { target: rowSlot.item; property: "disk"; value: SidebarRows.rowOf(rowSlot.row) }
        Binding { target: rowSlot.item; property: "selected"; value: Globals.MainWindow.selectedDisk === rowSlot.rowIndex }
        Connections {
            target: rowSlot.item
            function onClicked() {
                if (!Globals.MainWindow.copying && !Globals.MainWindow.healthTesting)
                    Globals.MainWindow.selectDisk(rowSlot.rowIndex)
            }
        }
    }
}
