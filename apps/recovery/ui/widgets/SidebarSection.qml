// The band that opens a group of the dark sidebar.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    property string title

    implicitHeight: 38
    height: 38
    color: Globals.Palette.sidebarHeader

    Text {
        x: 16
        height: 38
        text: parent.title
        textFormat: Text.PlainText
        color: Globals.Palette.sidebarText
        font.pixelSize: Globals.Sizes.fontLarge
        font.weight: 700
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
