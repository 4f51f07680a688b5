// The toolbar under the header: the four recovery methods and the two disk tools, with the
// results tiles before them on the results page and the add-image tile between them elsewhere.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property bool methodsEnabled: contract.page !== 1 && !contract.copying
    // The disk tools bring up the selected disk themselves: no session needed first.
    readonly property bool toolsEnabled: contract.selectedDisk >= 0 && methodsEnabled
    readonly property string svgHead: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">'

    function tr(source) {
        return Globals.Translator.translateText(source, Globals.Translator.revision)
    }
    function chooseMethod(method) {
        contract.scanMethod = method
        contract.backToDisks()
    }

    implicitHeight: 78
    color: "#F3F5F7"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 2

        ToolbarSlot {
            objectName: "recoverBar"
            active: root.contract.page === 2
            sourceComponent: RecoverBar {}
        }
        ToolbarSlot {
            objectName: "resultFolderButton"
            active: root.contract.page === 2
            sourceComponent: ResultFolderButton {}
        }
        ToolbarSlot {
            objectName: "resultsSeparator"
            active: root.contract.page === 2
            sourceComponent: ToolbarSeparator {}
        }
        ToolButton {
            objectName: "methodRecoverDeleted"
            text: root.tr("找回误删")
            tint: "#0F7B0F"
            enabled: root.methodsEnabled
            icon: root.svgHead + '<path d="M4 12a8 8 0 108-8 8 8 0 00-6 2.7"/><path d="M4 4v4h4"/></svg>'
            onClicked: root.chooseMethod(0)
        }
        ToolButton {
            objectName: "methodDeepScan"
            text: root.tr("深度扫描")
            tint: "#E8711C"
            enabled: root.methodsEnabled
            icon: root.svgHead + '<path d="M6 3h8l4 4v14H6z"/><circle cx="11" cy="13" r="3"/><path d="M13.2 15.2L16 18"/></svg>'
            onClicked: root.chooseMethod(1)
        }
        ToolButton {
            objectName: "methodPartitions"
            text: root.tr("找回分区")
            tint: "#3567FF"
            enabled: root.methodsEnabled
            icon: root.svgHead + '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M9 5v14M15 5v14"/></svg>'
            onClicked: root.chooseMethod(2)
        }
        ToolButton {
            objectName: "methodBrowse"
            text: root.tr("打开浏览")
            tint: "#3567FF"
            enabled: root.methodsEnabled
            icon: root.svgHead + '<path d="M3 7a2 2 0 012-2h4.5l2 2H19a2 2 0 012 2v9a2 2 0 01-2 2H5a2 2 0 01-2-2z"/><path d="M3 10h18"/></svg>'
            onClicked: root.chooseMethod(3)
        }
        ToolbarSlot {
            objectName: "methodsSeparator"
            active: root.contract.page !== 2
            sourceComponent: ToolbarSeparator {}
        }
        ToolbarSlot {
            objectName: "addImageButton"
            active: root.contract.page !== 2
            sourceComponent: AddImageButton {}
        }
        ToolButton {
            objectName: "toolImaging"
            text: root.tr("镜像")
            tint: "#5F6B85"
            enabled: root.toolsEnabled
            icon: root.svgHead + '<rect x="3" y="8" width="18" height="9" rx="2"/><path d="M7 12.5h.01M11 12.5h6"/></svg>'
            onClicked: root.contract.openImaging()
        }
        ToolButton {
            objectName: "toolDiagnose"
            text: root.tr("诊断")
            tint: "#D13438"
            enabled: root.toolsEnabled
            icon: root.svgHead + '<path d="M3 12h4l2-6 4 12 2-6h6"/></svg>'
            onClicked: root.contract.diagnose()
        }
        Item {
            Layout.fillWidth: true
        }
    }
    Rectangle {
        y: 77
        width: parent.width
        height: 1
        color: "#14000000"
    }

    // A piece that exists with the page: the row sizes it by the piece's own size rule.
    // A piece may shrink from its preferred width down to its minimum when the row is short.
    component ToolbarSlot: Loader {
        visible: active
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 5
        Layout.preferredHeight: 68
        Layout.minimumWidth: item ? item.Layout.minimumWidth : 0
        Layout.preferredWidth: item ? item.Layout.preferredWidth : 0
        Layout.maximumWidth: item ? Math.min(item.Layout.maximumWidth, item.Layout.preferredWidth) : 0
    }
}
