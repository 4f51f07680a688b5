// One tip of the welcome page: a tinted icon at the top left, a bold title and a grey wrapped text.
import QtQuick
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
        color: "#3567FF"
        source: root.icon
        Accessible.ignored: true
    }
    Text {
        id: titleText
        objectName: "tipTitle"
        x: 38
        text: root.title
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.weight: 600
        color: "#1B1B1B"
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
        font.pixelSize: 13
        color: "#5F5F5F"
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
