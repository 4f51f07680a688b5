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

    // The disk rows are one Tab stop: the row the keys last stood on, else the chosen disk's,
    // else the first.
    property int keysRow: -1
    readonly property int stopRow: keysRow >= 0 && keysRow < ordinaryRows.count ? keysRow
        : contract.selectedDisk >= 0 && contract.selectedDisk < ordinaryRows.count ? contract.selectedDisk : 0
    Connections {
        target: root.contract
        function onSelectedDiskChanged() {
            root.keysRow = -1
            settle.restart()
        }
    }
    // A disk that goes is told, by its name and, when it was the chosen one, by the disk chosen
    // now. Keys that stood on its row stay in the list: they go to the chosen disk's row, not
    // to the page. What the list showed at its last change: each row's name, the chosen one's.
    property var shownNames: []
    property string chosenName: ""
    // The row holding the keys went with its disk; the window hands them back to the list.
    property bool keysLostWithARow: false
    Connections {
        target: root.contract.disks
        function onRowsAboutToBeRemoved(parent, first, last) {
            const at = root.keysRowIndex()
            if (at >= first && at <= last) {
                root.keysRow = -1
                root.keysLostWithARow = true
            }
        }
        function onRowsRemoved() { settle.restart() }
        function onRowsInserted() { settle.restart() }
        function onDataChanged() { settle.restart() }
        function onModelReset() { settle.restart() }
    }
    // Once the whole change is in: the rows and the choice come as one update.
    Timer {
        id: settle
        interval: 0
        onTriggered: root.diskListSettled()
    }
    // The index of the disk row holding the keys, or -1.
    function keysRowIndex() {
        const at = root.Window.activeFocusItem
        const slot = at && at.objectName === "diskItem" ? at.parent as DiskRowSlot : null
        return slot ? slot.rowIndex : -1
    }
    function rowNames() {
        const names = []
        for (let i = 0; i < ordinaryRows.count; ++i) {
            const slot = ordinaryRows.itemAt(i) as DiskRowSlot
            names.push(slot ? slot.diskName : "")
        }
        return names
    }
    function diskListSettled() {
        const names = root.rowNames()
        const selected = root.contract.selectedDisk
        const chosen = selected >= 0 && selected < names.length ? names[selected] : ""
        let gone = []
        if (names.length < root.shownNames.length) {
            const left = names.slice()
            for (const name of root.shownNames) {
                const at = left.indexOf(name)
                if (at >= 0) left.splice(at, 1)
                else if (name !== "") gone.push(name)
            }
        }
        // Keys on a row that shows another disk now (the rows below moved up) go to the chosen one.
        const keysAt = root.keysRowIndex()
        if (keysAt >= 0 && gone.includes(root.shownNames[keysAt] ?? "")) {
            root.keysRow = -1
            const target = root.keysTarget()
            if (target && !target.activeFocus) target.forceActiveFocus(Qt.OtherFocusReason)
        }
        if (gone.length > 0) {
            const told = gone.map(name => name === root.chosenName && chosen !== "" && chosen !== name
                ? Globals.Translator.translateArgs("磁盘“{0}”已移除，现在选中“{1}”。", name, chosen,
                                                   Globals.Translator.revision)
                : Globals.Translator.translateTextArg("磁盘“{0}”已移除。", name, Globals.Translator.revision))
            goneVoice.say(told.join(" "))
        }
        root.shownNames = names
        root.chosenName = chosen
    }
    // Where the keys go after the row holding them went with its disk; null otherwise.
    function keysBackToList() {
        if (!root.keysLostWithARow) return null
        root.keysLostWithARow = false
        return root.keysTarget()
    }
    // The row the keys come to in the sidebar.
    function keysTarget() {
        const slot = ordinaryRows.itemAt(root.stopRow) as Loader
        if (slot && slot.item) return slot.item as Item
        const group = diskGroups.itemAt(root.stopRow)
        return group && group.heldRow ? group.heldRow : null
    }
    // Up and Down from a row: the keys go to the row above or below as the list shows them.
    function moveKeys(from, down) {
        const rows = []
        for (let i = 0; i < ordinaryRows.count; ++i) {
            const slot = ordinaryRows.itemAt(i) as Loader
            if (slot && slot.item && (slot.item as Item).visible) rows.push(slot.item)
        }
        for (let i = 0; i < diskGroups.count; ++i) {
            const group = diskGroups.itemAt(i)
            if (group && group.heldRow && group.heldRow.visible) rows.push(group.heldRow)
        }
        for (let i = 0; i < results.count; ++i) {
            const row = results.itemAt(i)
            if (row && row.visible) rows.push(row)
        }
        rows.sort((a, b) => a.mapToItem(list, 0, 0).y - b.mapToItem(list, 0, 0).y)
        const at = rows.indexOf(from)
        const next = at < 0 ? null : rows[at + (down ? 1 : -1)]
        if (next) next.forceActiveFocus(Qt.TabFocusReason)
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
            title: Globals.Translator.translateText("磁盘", Globals.Translator.revision)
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
                font.pixelSize: Globals.Sizes.fontSmall
                color: Globals.Palette.sidebarWarningText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // The disks as a list a screen reader counts: its rows are its only children.
        Column {
            objectName: "diskList"
            width: parent.width
            Accessible.role: Accessible.List
            Accessible.name: Globals.Translator.translateText("磁盘", Globals.Translator.revision)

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
                    Component.onCompleted: () => { host = root }
                }
            }
        }
        AlertVoice {
            id: goneVoice
            objectName: "diskGoneVoice"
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
                font.pixelSize: Globals.Sizes.fontSmall
                font.weight: Font.Normal
                color: Globals.Palette.sidebarTextMuted
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignTop
                Accessible.name: text
            }
        }
        Repeater {
            id: diskGroups
            objectName: "diskGroups"
            model: root.contract.disks
            // DiskGroup: "其他磁盘" above the first of a run of held disks, then the held disk.
            Column {
                id: group
                required property int index
                required property var model
                readonly property Item heldRow: heldSlot.item as Item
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
                    id: heldSlot
                    objectName: "heldDiskRow"
                    active: group.model.otherDisk === true
                    width: group.width
                    row: group.model
                    rowIndex: group.index
                    Component.onCompleted: () => { host = root }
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
                id: resultRow
                required property int index
                required property var model
                objectName: "foundResultRow" + index
                width: parent.width
                height: 58
                disk: SidebarRows.rowOf(model)
                selected: Globals.MainWindow.page === 2 && Globals.MainWindow.selectedResult === index
                opacity: Globals.MainWindow.healthTesting ? 0.5 : 1
                onMoveKeys: down => root.moveKeys(resultRow, down)
                onClicked: if (!Globals.MainWindow.copying && !Globals.MainWindow.healthTesting
                                   && Globals.MainWindow.page !== 1)
                               Globals.MainWindow.selectResult(index)
            }
        }
    }
}
