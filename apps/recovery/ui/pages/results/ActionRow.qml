// The preview pane's two buttons: "打开" opens the selected file with another program,
// "恢复到…" recovers the selection. Both only with a selection and no copy running.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    readonly property var contract: Globals.MainWindow
    readonly property bool actionsEnabled: contract.selectedCount > 0 && !contract.copying
    // Short of their preferred widths, both keep their whole labels while the row allows it.
    readonly property real wholeLabels: width - 8 - open.labelWidth - recover.labelWidth - 40
    readonly property var shares: width - 8 < open.preferredWidth + recover.preferredWidth && wholeLabels >= 0
        ? [open.labelWidth + 20 + wholeLabels / 2, recover.labelWidth + 20 + wholeLabels / 2]
        : RowShares.widths(
              Math.max(0, width - 8),
              [{ minimum: open.minimumWidth, preferred: open.preferredWidth, stretch: 1 },
               { minimum: recover.minimumWidth, preferred: recover.preferredWidth, stretch: 1 }])

    implicitHeight: 32

    SecondaryButton {
        id: open
        objectName: "openButton"
        width: root.shares[0]
        enabled: root.actionsEnabled
        text: Globals.Translator.translateText("打开", Globals.Translator.revision)
        // Heard with the file it opens.
        accessibleName: root.contract.previewName !== "" ? text + " " + root.contract.previewName : text
        onClicked: root.contract.openPreview()
    }
    SecondaryButton {
        id: recover
        objectName: "recoverButton"
        x: root.shares[0] + 8
        width: root.shares[1]
        enabled: root.actionsEnabled
        text: Globals.Translator.translateText("恢复到…", Globals.Translator.revision)
        onClicked: root.contract.recoverSelected()
    }
}
