// "位置" and the path of the selected entry, cut at the end when too long.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root

    implicitHeight: 20

    Text {
        id: label
        objectName: "locationLabel"
        width: Math.max(48, implicitWidth)
        height: root.height
        text: Globals.Translator.translateText("位置", Globals.Translator.revision)
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSmall
        color: Globals.Palette.textSecondary
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "locationPath"
        x: label.width + 14
        width: Math.max(0, root.width - x)
        height: root.height
        text: Globals.MainWindow.previewLocation
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontSmall
        color: Globals.Palette.text
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
