// The dialogs of the main window, above its content: each exists while its flag is true, and a
// later one covers the earlier ones. Only the topmost dialog shown is enabled, so the keys, the
// Tab chain and the accessible actions stay in it. A dialog that comes on top hands the keys to
// its safe choice or primary action (else its first control), so a screen reader hears where
// they are; when a
// dialog goes, the focus goes back to the item that had it before that dialog came.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    readonly property var contract: Globals.MainWindow
    readonly property var feedback: Globals.Feedback
    // The slot of the dialog drawn on top, or null; set as dialogs come and go, so the enabled
    // states follow before the keys move.
    property Item topSlot: null
    readonly property bool anyOpen: topSlot !== null
    // The item that had the keys when each shown dialog came, by dialog.
    property var focusBefore: new Map()

    function topmost() {
        for (let i = children.length - 1; i >= 0; --i) {
            if (children[i].item) return children[i]
        }
        return null
    }
    function dialogChanged(slot) {
        // Noted before the items below are disabled and lose the keys.
        if (slot.item) root.focusBefore.set(slot, root.Window.activeFocusItem)
        root.topSlot = root.topmost()
        if (slot.item) {
            if (root.topSlot === slot) root.openingControl(slot.item).forceActiveFocus(Qt.OtherFocusReason)
            return
        }
        const before = root.focusBefore.get(slot)
        root.focusBefore.delete(slot)
        if (root.topSlot && !(before && root.holds(root.topSlot, before))) {
            root.openingControl(root.topSlot.item).forceActiveFocus(Qt.OtherFocusReason)
        } else if (before && before.visible && before.enabled) {
            before.forceActiveFocus()
        }
    }
    // The dialog's safe choice when it has one, else its primary action when it takes the keys
    // now, else its first control, else its frame. Only the top dialog is enabled, so its Tab
    // chain stays inside it.
    function openingControl(dialog) {
        const safe = (dialog as DialogFrame)?.safeChoice ?? null
        if (safe && safe.visible && safe.enabled) return safe
        let first = null
        for (let next = dialog.nextItemInFocusChain(true); next && next !== first && root.holds(dialog, next);
             next = next.nextItemInFocusChain(true)) {
            if (next.look === "primary" || next.primary === true) return next
            if (first === null) first = next
        }
        return first ?? dialog.focusHolder
    }
    function holds(ancestor, item) {
        for (let at = item; at; at = at.parent) if (at === ancestor) return true
        return false
    }

    DialogSlot {
        host: root
        objectName: "imagingDialog"
        active: root.contract.imagingOpen
        sourceComponent: DiskImagingDialog {}
    }
    DialogSlot {
        host: root
        objectName: "healthDialog"
        active: root.contract.diskToolsOpen
        sourceComponent: DiskHealthDialog {}
    }
    DialogSlot {
        host: root
        objectName: "endSessionDialog"
        active: root.contract.endSessionOpen
        sourceComponent: EndSessionDialog {}
    }
    DialogSlot {
        host: root
        objectName: "releaseDiskDialog"
        active: root.contract.releaseDiskOpen
        sourceComponent: ReleaseDiskDialog {}
    }
    DialogSlot {
        host: root
        objectName: "leaveResultsDialog"
        active: root.contract.leaveResultsOpen
        sourceComponent: LeaveResultsDialog {}
    }
    DialogSlot {
        host: root
        objectName: "settingsDialog"
        active: root.contract.settingsOpen
        sourceComponent: SettingsWindow {}
    }
    DialogSlot {
        host: root
        objectName: "feedbackDialog"
        active: root.feedback.feedbackOpen
        sourceComponent: FeedbackWindow {}
    }
    DialogSlot {
        host: root
        objectName: "welcomeDialog"
        active: root.contract.welcomeOpen
        sourceComponent: WelcomeWindow {}
    }
    DialogSlot {
        host: root
        objectName: "closeWindowDialog"
        active: root.contract.closeConfirmOpen
        sourceComponent: CloseWindowDialog {}
    }

    // One dialog: made when its flag turns true, dropped with its state when it turns false.
    component DialogSlot: Loader {
        id: slot
        required property Item host
        width: host.width
        height: host.height
        enabled: (host as DialogLayer).topSlot === slot
        onItemChanged: (host as DialogLayer).dialogChanged(slot)
    }
}
