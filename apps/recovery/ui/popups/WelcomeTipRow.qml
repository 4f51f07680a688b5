// One tip of the welcome page: a tinted icon at the top left, a bold title and a grey wrapped text.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    property string icon
    property string title
    property string text

    implicitHeight: Math.max(26, titleText.height + 2 + bodyText.height)

    Icon {
        y: 2
        size: 24
        color: Globals.Palette.accent
        source: root.icon
        Accessible.ignored: true
    }
    Text {
        id: titleText
        objectName: "tipTitle"
        x: 38
        text: root.title
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontLarge
        font.weight: 600
        color: Globals.Palette.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        id: bodyText
        objectName: "tipText"
        x: 38
        y: titleText.height + 2
        width: root.width - 38
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontBody
        color: Globals.Palette.textSecondary
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
