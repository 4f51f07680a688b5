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

    // The control that takes the keys is scrolled into view.
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() { FocusReveal.reveal(root.Window.activeFocusItem) }
    }

    // The window's own background, behind the sidebar; drawn here too so a capture of the
    // content alone looks like the window.
    Rectangle {
        anchors.fill: parent
        color: "#31344C"
    }

    // Under a dialog nothing takes keys, presses or accessible actions.
    SidebarColumn {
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
