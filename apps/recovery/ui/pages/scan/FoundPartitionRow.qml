// One found partition: the columns icon, the caption the application composed, and "打开",
// which asks to stop the search and open this partition.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    required property string caption
    required property int index
    readonly property var contract: Globals.MainWindow
    // The caption takes what is left beyond the button's preferred width, so every row's "打开"
    // has one width.
    readonly property var shares: RowShares.widths(
        Math.max(0, width - 18 - 20),
        [{ minimum: 0, preferred: captionText.implicitWidth, stretch: 1 },
         { minimum: open.minimumWidth, preferred: open.preferredWidth, stretch: 0 }])

    implicitHeight: Math.max(40, captionText.implicitHeight + 8)
    height: implicitHeight

    Icon {
        objectName: "icon"
        y: (root.height - size) / 2
        size: 18
        color: Globals.Palette.accent
        source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="M9 5v14M15 5v14"/></svg>'
    }
    Text {
        id: captionText
        objectName: "caption"
        x: 28
        y: 4
        width: root.shares[0]
        height: root.height - 8
        text: root.caption
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontBody
        color: Globals.Palette.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    SecondaryButton {
        id: open
        objectName: "openButton"
        x: root.width - width
        y: 4
        width: root.shares[1]
        text: Globals.Translator.translateText("打开", Globals.Translator.revision)
        // One "打开" per find: named with the find it opens, as its row shows it.
        Accessible.name: text + ", " + root.caption
        onClicked: root.contract.openFound(root.index)
    }
}
