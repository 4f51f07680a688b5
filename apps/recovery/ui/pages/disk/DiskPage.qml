// The disk page: before a disk is chosen only the empty state, centred; with a disk, its
// details, the method cards, the read-only card and the start button, packed from the top.
// 16 px above, 18 px at the sides, 14 px between blocks; it scrolls when the window is too
// short for them.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Flickable {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property bool diskChosen: contract.selectedDisk >= 0
    readonly property real blockWidth: Math.max(0, width - 36)
    // Heights the blocks ask for; the method cards never get less than 200.
    readonly property real askedHeight: diskChosen
        ? details.cellHeight + methods.cellHeight + readOnly.cellHeight + scanStart.cellHeight
          + 14 * (details.shown + methods.shown + readOnly.shown + scanStart.shown)
        : emptyState.cellHeight + 14 * emptyState.shown
    // What is left below the blocks: the empty state and the spacer share it equally.
    readonly property real spare: Math.max(0, height - 16 - askedHeight)

    clip: true
    contentWidth: width
    contentHeight: Math.max(height, 16 + askedHeight)
    boundsBehavior: Flickable.StopAtBounds
    // Shown whenever there is more than fits, so the hidden part is plain to see.
    ScrollBar.vertical: ScrollBar {
        objectName: "vbar"
        policy: root.contentHeight > root.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
    }

    Column {
        objectName: "blocks"
        x: 18
        y: 16
        width: root.blockWidth
        spacing: Globals.Sizes.spacingRoomy

        DiskPageBlock {
            id: emptyState
            objectName: "emptyState"
            present: !root.diskChosen
            height: cellHeight + root.spare / 2
            sourceComponent: DiskEmptyState {}
        }
        DiskPageBlock {
            id: details
            objectName: "details"
            present: root.diskChosen
            sourceComponent: DiskDetails {}
        }
        DiskPageBlock {
            id: methods
            objectName: "methods"
            present: root.diskChosen
            minimumCell: 200
            sourceComponent: MethodChooser {}
        }
        // The read-only card and the start button are the scan pages' own files.
        DiskPageBlock {
            id: readOnly
            objectName: "readOnlyCard"
            present: root.diskChosen
            source: present ? Qt.resolvedUrl("../scan/ReadOnlyOpenCard.qml") : ""
        }
        DiskPageBlock {
            id: scanStart
            objectName: "scanStart"
            present: root.diskChosen
            source: present ? Qt.resolvedUrl("../scan/ScanStartPage.qml") : ""
        }
    }
}
