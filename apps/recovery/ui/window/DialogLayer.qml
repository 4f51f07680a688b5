// The dialogs of the main window, above its content: each exists while its flag is true, and a
// later one covers the earlier ones. The keys go to the topmost dialog shown; when the last one
// goes, the focus goes back to the item that had it before the first one came.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property var feedback: Globals.Feedback
    // The item that had the keys before the first dialog came.
    property Item focusBefore: null

    // The dialog drawn on top, or null.
    function topmost() {
        for (let i = children.length - 1; i >= 0; --i) {
            if (children[i].item) return children[i].item
        }
        return null
    }
    function focusTopmost() {
        let dialog = topmost()
        if (dialog) {
            let holder = root.Window.activeFocusItem
            if (holder && !root.holds(holder)) root.focusBefore = holder
            dialog.focusHolder.forceActiveFocus()
        } else if (root.focusBefore) {
            root.focusBefore.forceActiveFocus()
            root.focusBefore = null
        }
    }
    function holds(item) {
        for (let at = item; at; at = at.parent) if (at === root) return true
        return false
    }

    DialogSlot {
        objectName: "imagingDialog"
        active: root.contract.imagingOpen
        sourceComponent: DiskImagingDialog {}
    }
    DialogSlot {
        objectName: "healthDialog"
        active: root.contract.diskToolsOpen
        sourceComponent: DiskHealthDialog {}
    }
    DialogSlot {
        objectName: "endSessionDialog"
        active: root.contract.endSessionOpen
        sourceComponent: EndSessionDialog {}
    }
    DialogSlot {
        objectName: "releaseDiskDialog"
        active: root.contract.releaseDiskOpen
        sourceComponent: ReleaseDiskDialog {}
    }
    DialogSlot {
        objectName: "leaveResultsDialog"
        active: root.contract.leaveResultsOpen
        sourceComponent: LeaveResultsDialog {}
    }
    DialogSlot {
        objectName: "settingsDialog"
        active: root.contract.settingsOpen
        sourceComponent: SettingsWindow {}
    }
    DialogSlot {
        objectName: "feedbackDialog"
        active: root.feedback.feedbackOpen
        sourceComponent: FeedbackWindow {}
    }
    DialogSlot {
        objectName: "welcomeDialog"
        active: root.contract.welcomeOpen
        sourceComponent: WelcomeWindow {}
    }
    DialogSlot {
        objectName: "closeWindowDialog"
        active: root.contract.closeConfirmOpen
        sourceComponent: CloseWindowDialog {}
    }

    // One dialog: made when its flag turns true, dropped with its state when it turns false.
    component DialogSlot: Loader {
        width: root.width
        height: root.height
        onItemChanged: root.focusTopmost()
    }
}
