// The element tree of the main window: the sidebar column, the main column of fixed bars around
// the page area, the dialogs above them, and the window-edge handles above everything.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow

    implicitWidth: 1240
    implicitHeight: 780

    // The name of the chosen method, for the scan start page's button.
    Binding {
        target: root.contract
        property: "scanMethodName"
        value: Globals.Translator.translateText(
                   ["找回误删", "深度扫描", "找回分区"][root.contract.scanMethod] ?? "只读打开",
                   Globals.Translator.revision)
    }

    // The control that takes the keys is scrolled into view. The keys never rest on nothing:
    // when the control holding them goes (its page or dialog gone, or itself hidden or disabled)
    // or the window shows with none, the first control of the top dialog takes them, else the
    // control the page names for them (the stop of a running copy), else the first of the page,
    // else the first of the sidebar; a screen reader hears it take them.
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            if (root.Window.activeFocusItem !== root.parkedKeys) root.parkedKeys = null
            FocusReveal.reveal(root.Window.activeFocusItem)
            handKeys.restart()
        }
        function onActiveChanged() { handKeys.restart() }
    }
    Connections {
        target: root.contract
        function onPageChanged() { handKeys.restart() }
        // The disk page has no control until a disk is shown on it: keys parked in the sidebar
        // meanwhile (the window shown before the disks were listed) come back to it then.
        function onDiskDetailsChanged() { if (root.parkedKeys) handKeys.restart() }
    }
    // A control that hides or turns inactive keeps the keys unless they are moved on (the
    // imaging start, gone once its pass runs, would hold them and Escape with them).
    readonly property bool keysOnAShowingItem: root.Window.activeFocusItem !== null
                                               && root.Window.activeFocusItem.visible
                                               && root.Window.activeFocusItem.enabled
    onKeysOnAShowingItemChanged: handKeys.restart()
    readonly property bool handingKeys: handKeys.running
    Component.onCompleted: handKeys.restart()
    // A sidebar control that took the keys only because the page had none; the next page takes
    // them back from it unless the user moved them on.
    property Item parkedKeys: null
    Timer {
        id: handKeys
        interval: 0
        onTriggered: {
            // Keys on a disk row that went with its disk stay in the disk list.
            const inList = sidebar.keysBackToList()
            // A loader takes the keys back when the control inside it hides, turns inactive or
            // goes: it is never a control itself.
            const at = root.Window.activeFocusItem
            const onLoader = at !== null && at.status !== undefined && at.sourceComponent !== undefined
            const parked = at !== null && at === root.parkedKeys
            if (at !== null && at !== root.Window.contentItem && at.visible && at.enabled && !onLoader && !parked) return
            const top = dialogs.topSlot
            if (top) {
                const control = top.item ? root.firstControlIn(top.item) ?? top.item.focusHolder : null
                if (control) control.forceActiveFocus(Qt.OtherFocusReason)
                return
            }
            if (inList) {
                inList.forceActiveFocus(Qt.OtherFocusReason)
                return
            }
            const onPage = root.pageKeysHome() ?? root.firstControlIn(pageArea)
            if (onPage) {
                onPage.forceActiveFocus(Qt.OtherFocusReason)
            } else if (root.contract.page !== 0) {
                // A scan ending or its results opening: the keys wait on the page, silent, for
                // its next control, rather than be heard passing through the sidebar.
                if (!parked) {
                    root.parkedKeys = pageArea
                    pageArea.forceActiveFocus(Qt.OtherFocusReason)
                }
            } else if (!parked || at === pageArea) {
                const inSidebar = root.firstControlIn(sidebar)
                root.parkedKeys = inSidebar
                if (inSidebar) inSidebar.forceActiveFocus(Qt.OtherFocusReason)
            }
        }
    }
    // F6 takes the keys between the sidebar and the page, past the window's bars: from the
    // sidebar to the page's first control, from anywhere else to the sidebar's disk list.
    Shortcut {
        sequence: "F6"
        enabled: !dialogs.anyOpen
        onActivated: {
            const at = root.Window.activeFocusItem
            const target = at && FocusReveal.holds(sidebar, at)
                ? root.pageKeysHome() ?? root.firstControlIn(pageArea)
                : sidebar.keysTarget() ?? root.firstControlIn(sidebar)
            if (target) target.forceActiveFocus(Qt.TabFocusReason)
        }
    }
    function pageKeysHome() {
        const home = (resultsPage.item as ResultsBrowserPage)?.keysHome ?? null
        return home && home.visible && home.enabled ? home : null
    }
    function firstControlIn(area) {
        const next = area.nextItemInFocusChain(true)
        return next && FocusReveal.holds(area, next) ? next : null
    }

    // The window's own background, behind the sidebar; drawn here too so a capture of the
    // content alone looks like the window.
    Rectangle {
        anchors.fill: parent
        color: Globals.Palette.sidebar
    }

    // Under a dialog nothing takes keys, presses or accessible actions.
    SidebarColumn {
        id: sidebar
        objectName: "sidebar"
        enabled: !dialogs.anyOpen
        x: 0
        width: 290
        height: root.height
    }

    Rectangle {
        objectName: "mainColumn"
        enabled: !dialogs.anyOpen
        x: 290
        width: Math.max(0, root.width - 290)
        height: root.height
        color: Globals.Palette.canvas
        clip: true

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            TitleBar {
                objectName: "titleBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 32
            }
            HeaderRow {
                objectName: "headerRow"
                Layout.fillWidth: true
                Layout.preferredHeight: 44
            }
            ToolbarRow {
                objectName: "toolbarRow"
                Layout.fillWidth: true
                Layout.preferredHeight: 78
            }
            Loader {
                objectName: "updateBanner"
                active: root.contract.updateVersion !== ""
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
                sourceComponent: UpdateBanner {}
            }
            Loader {
                objectName: "errorBanner"
                active: root.contract.errorText !== ""
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
                sourceComponent: ErrorNotice {}
            }
            Item {
                id: pageArea
                objectName: "pageArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 0

                Loader {
                    objectName: "diskPage"
                    anchors.fill: parent
                    active: root.contract.page === 0
                    sourceComponent: DiskPage {}
                }
                Loader {
                    objectName: "scanPage"
                    anchors.fill: parent
                    // Kept once made, only hidden off its page: a screen reader that reads the
                    // bar's last value after the results came still gets it from the bar.
                    active: root.contract.page === 1 || item !== null
                    visible: root.contract.page === 1
                    sourceComponent: ScanProgressPage {}
                }
                Loader {
                    id: resultsPage
                    objectName: "resultsPage"
                    anchors.fill: parent
                    active: root.contract.page === 2
                    sourceComponent: ResultsBrowserPage {}
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: Globals.Sizes.hairline
                color: Globals.Palette.divider
            }
            BottomBar {
                objectName: "bottomBar"
                Layout.fillWidth: true
                Layout.preferredHeight: 30
            }
        }
    }

    DialogLayer {
        id: dialogs
        objectName: "dialogLayer"
        anchors.fill: parent
    }

    WindowEdges {
        anchors.fill: parent
    }
}
