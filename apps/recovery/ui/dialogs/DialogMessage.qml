// One message text of a dialog: the content width, wrapped, in the frame's message style.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Text {
    width: parent ? parent.width : 512
    textFormat: Text.PlainText
    font.pixelSize: Globals.Sizes.fontLarge
    color: Globals.Palette.textSecondary
    wrapMode: Text.Wrap
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
