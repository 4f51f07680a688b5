// The results page: a column of session panels (header, copy progress, copy report, categories)
// over the file pane and the preview pane. It shows what the application writes and raises
// the contract's callbacks; it keeps nothing of its own.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property var paneWidths: RowShares.paneWidths(width, 300)
    // Below this the panes would lose their lists and buttons: the page scrolls instead.
    readonly property real panesMinimum: 260
    // Where the keys go when the control holding them goes, or when the page comes: the stop of
    // a running copy, else the listing.
    readonly property Item keysHome: (root.contract.copying ? (copyProgress.item as CopyProgressPanel)?.stopButton : null)
                                     ?? (nothingFound.visible ? nothingFound : null)
                                     ?? (listing.item as FileTree)?.list ?? (listing.item as ResultsGrid)

    // The copy's wait on the disk, heard from the page: the copy's panel may go as the disk
    // answers.
    DiskWaitVoice {
        objectName: "copyWaitVoice"
        line: root.contract.copyStatus
        watching: root.contract.copying
    }

    // The panels and the panes scroll together when the panels leave the panes too little room
    // (a short window with both banners, a copy running and the categories).
    Flickable {
        id: scroller
        objectName: "pageScroller"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, topColumn.implicitHeight + 28 + root.panesMinimum)
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "vbar"
            policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

    ColumnLayout {
        width: scroller.width
        height: scroller.contentHeight
        spacing: 0

        // The session panels, each only while its condition holds; the column keeps its padding.
        ColumnLayout {
            id: topColumn
            objectName: "topColumn"
            Layout.fillWidth: true
            Layout.fillHeight: false
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 16
            Layout.bottomMargin: 12
            spacing: Globals.Sizes.spacingLarge

            PanelSlot {
                objectName: "resultHeader"
                active: root.contract.resultTitle !== ""
                sourceComponent: ResultHeader {}
            }
            PanelSlot {
                id: copyProgress
                objectName: "copyProgressPanel"
                // Kept once made, only hidden between copies: a screen reader still reading the
                // bar's last value as a copy ends gets that value, not an answer from a bar gone.
                active: root.contract.copying || item !== null
                visible: root.contract.copying
                sourceComponent: CopyProgressPanel {}
            }
            PanelSlot {
                objectName: "copyReportPanel"
                active: root.contract.copyResult !== "" && !root.contract.copying
                sourceComponent: CopyReportPanel {}
            }
            PanelSlot {
                objectName: "categoryBar"
                active: root.contract.foundItems.count > 1
                sourceComponent: CategoryBar {}
            }
        }
        Item {
            objectName: "panes"
            Layout.fillWidth: true
            Layout.fillHeight: true

            Rectangle {
                objectName: "filePane"
                width: root.paneWidths[0]
                height: parent.height
                color: Globals.Palette.white

                ColumnLayout {
                    anchors.fill: parent
                    spacing: 0

                    Hairline {}
                    NavigationRow {
                        objectName: "navigationRow"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 36
                    }
                    Hairline {}
                    // The grid while `gridView`, else the file tree. Both views are made once: the
                    // one shown with the page, the other in the background after it, and each is
                    // kept while the other shows, hidden and disabled, so a switch builds
                    // nothing: the view shown starts at the row the other showed first and with
                    // the keys as a new one would have them.
                    Item {
                        id: listing
                        objectName: "listing"
                        readonly property bool grid: root.contract.gridView
                        // The view shown.
                        readonly property Item item: (grid ? gridSlot.item : treeSlot.item) as Item
                        function make(slot, asGrid) {
                            slot.setSource(asGrid ? "ResultsGrid.qml" : "FileTree.qml",
                                           { objectName: asGrid ? "resultsGrid" : "fileTree", firstRow: root.firstRow })
                        }
                        function show() {
                            const slot = grid ? gridSlot : treeSlot
                            // One still being made in the background is finished at once.
                            slot.asynchronous = false
                            if (grid && gridSlot.item)
                                (gridSlot.item as ResultsGrid).showFrom(root.firstRow)
                            else if (!grid && treeSlot.item)
                                (treeSlot.item as FileTree).showFrom(root.firstRow)
                            else
                                make(slot, grid)
                        }
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 84
                        onGridChanged: show()
                        Component.onCompleted: {
                            show()
                            const other = grid ? treeSlot : gridSlot
                            other.asynchronous = true
                            make(other, !grid)
                        }

                        Loader {
                            id: treeSlot
                            anchors.fill: parent
                            visible: !listing.grid
                            enabled: !listing.grid
                        }
                        Loader {
                            id: gridSlot
                            anchors.fill: parent
                            visible: listing.grid
                            enabled: listing.grid
                        }
                        // A listing with nothing in it says so, and holds the keys in place of
                        // the empty list, with a ring a screen reader hears it by.
                        Text {
                            id: nothingFound
                            objectName: "nothingFound"
                            readonly property var view: listing.grid ? gridSlot.item : (treeSlot.item as FileTree)?.list
                            x: 22
                            y: 48
                            width: Math.max(0, parent.width - 44)
                            visible: view !== null && view !== undefined && view.count === 0
                            text: Globals.Translator.translateText("没有找到文件。", Globals.Translator.revision)
                            textFormat: Text.PlainText
                            font.pixelSize: Globals.Sizes.fontBody
                            color: Globals.Palette.textSecondary
                            wrapMode: Text.Wrap
                            activeFocusOnTab: true
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            // Keys left on the list as it empties (a folder entered by keys) come here.
                            onVisibleChanged: if (visible && view && (view as Item).activeFocus)
                                                  forceActiveFocus(Qt.OtherFocusReason)
                            FocusMark { radius: Globals.Sizes.radiusTiny; outset: 4; aroundWords: true }
                        }
                        // Only the view shown is pressed, keyed or asked by a screen reader.
                        Connections {
                            target: listing.item
                            function onClickEntry(index, control, shift) { root.clickEntry(index, control, shift) }
                            function onOpenEntry(index) { root.openEntry(index) }
                            function onMarkEntry(index, selected) {
                                if (root.entryExists(index))
                                    root.contract.selectEntry(index, selected)
                            }
                        }
                        // The hidden view's place is its own until it shows.
                        Connections {
                            target: treeSlot.item
                            function onShownRowChanged() {
                                if (!listing.grid)
                                    root.firstRow = (treeSlot.item as FileTree).shownRow
                            }
                        }
                        Connections {
                            target: gridSlot.item
                            function onShownRowChanged() {
                                if (listing.grid)
                                    root.firstRow = (gridSlot.item as ResultsGrid).shownRow
                            }
                        }
                    }
                    Hairline {}
                    Text {
                        objectName: "statusLine"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 30
                        Layout.leftMargin: 22
                        Layout.rightMargin: 22
                        text: root.contract.listingStatus
                        textFormat: Text.PlainText
                        font.pixelSize: Globals.Sizes.fontSmall
                        color: Globals.Palette.textSecondary
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
            Rectangle {
                objectName: "previewPane"
                x: root.paneWidths[0]
                width: root.paneWidths[1]
                height: parent.height
                color: Globals.Palette.white

                Rectangle { width: parent.width; height: Globals.Sizes.hairline; color: Globals.Palette.divider }
                Rectangle { width: Globals.Sizes.hairline; height: parent.height; color: Globals.Palette.divider }
                ColumnLayout {
                    x: 16
                    y: 16
                    width: Math.max(0, parent.width - 32)
                    height: Math.max(0, parent.height - 32)
                    spacing: Globals.Sizes.spacingRegular

                    Loader {
                        id: selectedCaption
                        objectName: "selectedCaption"
                        active: root.contract.previewName !== ""
                        sourceComponent: SelectedCaption {}
                        visible: active && item !== null
                        Layout.fillWidth: true
                        Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
                    }
                    Rectangle {
                        objectName: "captionDivider"
                        // Under the caption, while there is one.
                        visible: selectedCaption.item !== null
                        Layout.fillWidth: true
                        Layout.preferredHeight: Globals.Sizes.hairline
                        color: Globals.Palette.divider
                    }
                    Item {
                        objectName: "previewBox"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true

                        Loader {
                            objectName: "imagePreview"
                            anchors.fill: parent
                            active: root.contract.previewIsImage
                            sourceComponent: ImagePreview {}
                        }
                        Loader {
                            objectName: "textPreview"
                            anchors.fill: parent
                            active: root.contract.previewText !== ""
                            sourceComponent: TextPreview {}
                        }
                        Loader {
                            objectName: "emptyPreview"
                            anchors.fill: parent
                            active: !root.contract.previewIsImage && root.contract.previewText === ""
                            sourceComponent: PreviewPane {}
                        }
                    }
                    Loader {
                        objectName: "locationRow"
                        active: root.contract.previewLocation !== ""
                        sourceComponent: LocationRow {}
                        visible: active && item !== null
                        Layout.fillWidth: true
                        Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
                    }
                    ActionRow {
                        objectName: "actionRow"
                        Layout.fillWidth: true
                        Layout.preferredHeight: 32
                    }
                }
            }
        }
    }
    }

    // The first row in view, carried from one view to the other.
    property int firstRow: 0

    function entryExists(index) {
        return index >= 0 && index < contract.files.rowCount()
    }
    function clickEntry(index, control, shift) {
        if (entryExists(index))
            contract.entryClicked(index, control, shift)
    }
    function openEntry(index) {
        if (entryExists(index))
            contract.openEntry(index)
    }

    // A panel of the top column: as wide as the page less 36, as high as it asks.
    component PanelSlot: Loader {
        visible: active
        Layout.fillWidth: true
        Layout.preferredHeight: item ? (item as Item).implicitHeight : 0
    }
    component Hairline: Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: Globals.Sizes.hairline
        color: Globals.Palette.divider
    }
}
