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

    function chooseMethod(method) {
        contract.scanMethod = method
        contract.backToDisks()
    }

    // The row's pieces in order. The tiles share its width by need: every label whole on at
    // most two lines while the row holds them all, what is left going to the tiles that want
    // one line; a row too short for that cuts the widest labels first.
    readonly property var pieces: [recoverSlot, folderSlot, resultsSeparator, recoverDeleted, deepScan,
                                   partitions, browse, methodsSeparator, addImageSlot, imaging, diagnose]
    readonly property var shares: {
        // A slot holds its piece while its page shows it; the tiles are always there.
        let tiles = pieces.map(piece => piece.item !== undefined ? (piece.active ? piece.item : null) : piece)
        // 12 px margins and 2 px after every piece, before the spacer at the end.
        let available = width - 24 - 2 * tiles.filter(tile => tile).length
        return RowShares.byNeed(available, tiles.map(tile => {
            if (!tile)
                return { floor: 0, need: 0, want: 0 }
            if (tile.needWidth === undefined) {
                let fixed = tile.Layout.preferredWidth
                return { floor: fixed, need: fixed, want: fixed }
            }
            return { floor: tile.floorWidth, need: tile.needWidth, want: tile.wantWidth }
        }))
    }

    implicitHeight: 78
    color: Globals.Palette.headerBg

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: Globals.Sizes.spacingTiny

        ToolbarSlot {
            id: recoverSlot
            objectName: "recoverBar"
            share: root.shares[0]
            active: root.contract.page === 2
            sourceComponent: RecoverBar {}
        }
        ToolbarSlot {
            id: folderSlot
            objectName: "resultFolderButton"
            share: root.shares[1]
            active: root.contract.page === 2
            sourceComponent: ResultFolderButton {}
        }
        ToolbarSlot {
            id: resultsSeparator
            objectName: "resultsSeparator"
            share: root.shares[2]
            active: root.contract.page === 2
            sourceComponent: ToolbarSeparator {}
        }
        ToolButton {
            id: recoverDeleted
            objectName: "methodRecoverDeleted"
            Layout.fillWidth: false
            Layout.minimumWidth: root.shares[3]
            Layout.preferredWidth: root.shares[3]
            Layout.maximumWidth: root.shares[3]
            text: Globals.Translator.translateText("找回误删", Globals.Translator.revision)
            tint: Globals.Palette.success
            enabled: root.methodsEnabled
            icon: root.svgHead + '<path d="M4 12a8 8 0 108-8 8 8 0 00-6 2.7"/><path d="M4 4v4h4"/></svg>'
            onClicked: root.chooseMethod(0)
        }
        ToolButton {
            id: deepScan
            objectName: "methodDeepScan"
            Layout.fillWidth: false
            Layout.minimumWidth: root.shares[4]
            Layout.preferredWidth: root.shares[4]
            Layout.maximumWidth: root.shares[4]
            text: Globals.Translator.translateText("深度扫描", Globals.Translator.revision)
            tint: Globals.Palette.iconDeepScan
            enabled: root.methodsEnabled
            icon: root.svgHead + '<path d="M6 3h8l4 4v14H6z"/><circle cx="11" cy="13" r="3"/><path d="M13.2 15.2L16 18"/></svg>'
            onClicked: root.chooseMethod(1)
        }
        ToolButton {
            id: partitions
            objectName: "methodPartitions"
            Layout.fillWidth: false
            Layout.minimumWidth: root.shares[5]
            Layout.preferredWidth: root.shares[5]
            Layout.maximumWidth: root.shares[5]
            text: Globals.Translator.translateText("找回分区", Globals.Translator.revision)
            tint: Globals.Palette.accent
            enabled: root.methodsEnabled
            icon: root.svgHead + '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M9 5v14M15 5v14"/></svg>'
            onClicked: root.chooseMethod(2)
        }
        ToolButton {
            id: browse
            objectName: "methodBrowse"
            Layout.fillWidth: false
            Layout.minimumWidth: root.shares[6]
            Layout.preferredWidth: root.shares[6]
            Layout.maximumWidth: root.shares[6]
            text: Globals.Translator.translateText("打开浏览", Globals.Translator.revision)
            tint: Globals.Palette.accent
            enabled: root.methodsEnabled
            icon: root.svgHead + '<path d="M3 7a2 2 0 012-2h4.5l2 2H19a2 2 0 012 2v9a2 2 0 01-2 2H5a2 2 0 01-2-2z"/><path d="M3 10h18"/></svg>'
            onClicked: root.chooseMethod(3)
        }
        ToolbarSlot {
            id: methodsSeparator
            objectName: "methodsSeparator"
            share: root.shares[7]
            active: root.contract.page !== 2
            sourceComponent: ToolbarSeparator {}
        }
        ToolbarSlot {
            id: addImageSlot
            objectName: "addImageButton"
            share: root.shares[8]
            active: root.contract.page !== 2
            sourceComponent: AddImageButton {}
        }
        ToolButton {
            id: imaging
            objectName: "toolImaging"
            Layout.fillWidth: false
            Layout.minimumWidth: root.shares[9]
            Layout.preferredWidth: root.shares[9]
            Layout.maximumWidth: root.shares[9]
            text: Globals.Translator.translateText("镜像", Globals.Translator.revision)
            tint: Globals.Palette.iconImaging
            enabled: root.toolsEnabled
            icon: root.svgHead + '<rect x="3" y="8" width="18" height="9" rx="2"/><path d="M7 12.5h.01M11 12.5h6"/></svg>'
            onClicked: root.contract.openImaging()
        }
        ToolButton {
            id: diagnose
            objectName: "toolDiagnose"
            Layout.fillWidth: false
            Layout.minimumWidth: root.shares[10]
            Layout.preferredWidth: root.shares[10]
            Layout.maximumWidth: root.shares[10]
            text: Globals.Translator.translateText("诊断", Globals.Translator.revision)
            tint: Globals.Palette.iconDiagnose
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
        height: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }

    // A piece that exists with the page, as wide as the row's share for it.
    component ToolbarSlot: Loader {
        property real share
        visible: active
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 5
        Layout.preferredHeight: 68
        Layout.minimumWidth: share
        Layout.preferredWidth: share
        Layout.maximumWidth: share
    }
}
