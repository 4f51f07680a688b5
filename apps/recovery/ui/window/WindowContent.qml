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
    // first of the page, else the first of the sidebar; a screen reader hears it take them.
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            FocusReveal.reveal(root.Window.activeFocusItem)
            handKeys.restart()
        }
        function onActiveChanged() { handKeys.restart() }
    }
    Connections {
        target: root.contract
        function onPageChanged() { handKeys.restart() }
    }
    // A control that hides or turns inactive keeps the keys unless they are moved on (the
    // imaging start, gone once its pass runs, would hold them and Escape with them).
    readonly property bool keysOnAShowingItem: root.Window.activeFocusItem !== null
                                               && root.Window.activeFocusItem.visible
                                               && root.Window.activeFocusItem.enabled
    onKeysOnAShowingItemChanged: handKeys.restart()
    Component.onCompleted: handKeys.restart()
    Timer {
        id: handKeys
        interval: 0
        onTriggered: {
            // (A page's or dialog's loader keeps the keys when its item goes.)
            const at = root.Window.activeFocusItem
            const emptyLoader = at !== null && at.status !== undefined && at.item === null
            if (at !== null && at !== root.Window.contentItem && at.visible && at.enabled && !emptyLoader) return
            const top = dialogs.topSlot
            const target = top ? (top.item ? root.firstControlIn(top.item) ?? top.item.focusHolder : null)
                               : root.firstControlIn(pageArea) ?? root.firstControlIn(sidebar)
            if (target) target.forceActiveFocus(Qt.OtherFocusReason)
        }
    }
    function firstControlIn(area) {
        const next = area.nextItemInFocusChain(true)
        return next && FocusReveal.holds(area, next) ? next : null
    }

    // The window's own background, behind the sidebar; drawn here too so a capture of the
    // content alone looks like the window.
    Rectangle {
        anchors.fill: parent
        color: "#31344C"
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
        color: "#ECEEF2"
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
                    active: root.contract.page === 1
                    sourceComponent: ScanProgressPage {}
                }
                Loader {
                    objectName: "resultsPage"
                    anchors.fill: parent
                    active: root.contract.page === 2
                    sourceComponent: ResultsBrowserPage {}
                }
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: "#14000000"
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
