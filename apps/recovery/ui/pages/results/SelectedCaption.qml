// The selected entry's name over its details (type, size and, when known, the time).
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Column {
    id: root

    readonly property var contract: Globals.MainWindow

    spacing: Globals.Sizes.spacingTiny

    Text {
        objectName: "captionTitle"
        width: root.width
        text: root.contract.previewName
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSubtitle
        font.weight: Font.DemiBold
        color: Globals.Palette.text
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "captionDetails"
        width: root.width
        text: root.contract.previewModified === "" ? root.contract.previewDetails
              : root.contract.previewDetails + " · " + root.contract.previewModified
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSmall
        color: Globals.Palette.textSecondary
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
