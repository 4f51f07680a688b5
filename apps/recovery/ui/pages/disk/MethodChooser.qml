// The three recovery-method cards of the disk page. The choice and the deep scan's file types
// live in the main window: a card press writes the method, a file-type tick writes its flag
// and picks the deep scan.
import QtQuick
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property string svgHead: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">'
    // Three equal cards, 14 px apart.
    readonly property real cardWidth: Math.max(0, (width - 28) / 3)

    // While found files are being copied the choice stays as it is.
    function pick(method) {
        if (!contract.copying) contract.scanMethod = method
    }
    function pickDeepScan() {
        pick(1)
    }

    // As tall as the tallest card's content at its width.
    implicitHeight: Math.max(recoverDeleted.implicitHeight, deepScan.implicitHeight,
                             findPartitions.implicitHeight)

    OptionCard {
        id: recoverDeleted
        choice: 0
        choices: 4
        onChoiceMoved: to => root.pick(to)
        objectName: "recoverDeletedCard"
        width: root.cardWidth
        height: root.height
        title: Globals.Translator.translateText("找回误删的文件", Globals.Translator.revision)
        badgeText: Globals.Translator.translateText("先试这个", Globals.Translator.revision)
        summary: Globals.Translator.translateText("文件删了、清空了回收站，只要还没被新数据覆盖，就能连同原来的文件名和文件夹一起找回。", Globals.Translator.revision)
        footnote: Globals.Translator.translateText("几秒到几分钟 · 保留文件名 · FAT、exFAT、NTFS", Globals.Translator.revision)
        icon: root.svgHead + '<path d="M4 12a8 8 0 108-8 8 8 0 00-6 2.7"/><path d="M4 4v4h4"/></svg>'
        iconColor: Globals.Palette.success
        selected: root.contract.scanMethod === 0
        onClicked: root.pick(0)
    }
    // The deep-scan card carries the file types: two lines of ticks packed to the left.
    OptionCard {
        id: deepScan
        choice: 1
        choices: 4
        onChoiceMoved: to => root.pick(to)
        objectName: "deepScanCard"
        x: root.cardWidth + 14
        width: root.cardWidth
        height: root.height
        clip: true
        title: Globals.Translator.translateText("格式化后深度扫描", Globals.Translator.revision)
        summary: Globals.Translator.translateText("格式化过、提示“需要格式化”、或误删找不到时，逐块读整个盘，按文件类型找回。任何文件系统都适用。", Globals.Translator.revision)
        footnote: Globals.Translator.translateText("U 盘约 25 分钟 / 64 GB · 文件名会丢失", Globals.Translator.revision)
        icon: root.svgHead + '<path d="M6 3h8l4 4v14H6z"/><circle cx="11" cy="13" r="3"/><path d="M13.2 15.2L16 18"/></svg>'
        iconColor: Globals.Palette.iconDeepScan
        selected: root.contract.scanMethod === 1
        onClicked: root.pickDeepScan()

        Flow {
            objectName: "typesLine1"
            // Left-packed; in a narrow card a tick that does not fit goes to the next line.
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: Globals.Sizes.spacingRegular
            FileTypeTick { objectName: "photosTick"; onPicked: root.pickDeepScan(); text: Globals.Translator.translateText("照片", Globals.Translator.revision); flag: "carvePhotos" }
            FileTypeTick { objectName: "videosTick"; onPicked: root.pickDeepScan(); text: Globals.Translator.translateText("视频", Globals.Translator.revision); flag: "carveVideos" }
            FileTypeTick { objectName: "musicTick"; onPicked: root.pickDeepScan(); text: Globals.Translator.translateText("音乐", Globals.Translator.revision); flag: "carveMusic" }
        }
        Flow {
            objectName: "typesLine2"
            // Left-packed; in a narrow card a tick that does not fit goes to the next line.
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: Globals.Sizes.spacingRegular
            FileTypeTick { objectName: "documentsTick"; onPicked: root.pickDeepScan(); text: Globals.Translator.translateText("文档", Globals.Translator.revision); flag: "carveDocuments" }
            FileTypeTick { objectName: "archivesTick"; onPicked: root.pickDeepScan(); text: Globals.Translator.translateText("压缩包", Globals.Translator.revision); flag: "carveArchives" }
        }
    }
    OptionCard {
        id: findPartitions
        choice: 2
        choices: 4
        onChoiceMoved: to => root.pick(to)
        objectName: "findPartitionsCard"
        x: 2 * (root.cardWidth + 14)
        width: root.cardWidth
        height: root.height
        title: Globals.Translator.translateText("找回丢失的分区", Globals.Translator.revision)
        summary: Globals.Translator.translateText("分区表坏了、盘显示“未初始化”或容量不对时，找出原来的分区，直接打开浏览。", Globals.Translator.revision)
        footnote: Globals.Translator.translateText("FAT、exFAT、NTFS、Ext4、XFS、Btrfs · 不改分区表", Globals.Translator.revision)
        icon: root.svgHead + '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M9 5v14M15 5v14"/></svg>'
        iconColor: Globals.Palette.accent
        selected: root.contract.scanMethod === 2
        onClicked: root.pick(2)
    }

    // A file-type tick bound both ways to its flag on the main window; after writing the flag
    // it reports the pick, which selects the deep scan.
    component FileTypeTick: CheckRow {
        id: tick
        property string flag
        signal picked()

        width: implicitWidth
        enabled: !Globals.MainWindow.copying
        // In the Tab chain only while the deep scan is the method chosen.
        activeFocusOnTab: Globals.MainWindow.scanMethod === 1
        onToggled: {
            Globals.MainWindow[flag] = checked
            picked()
        }
        Binding {
            target: tick
            property: "checked"
            value: Globals.MainWindow[tick.flag]
        }
    }
}
