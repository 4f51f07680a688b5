// The pale blue hint box of the welcome page: a drive icon at the top left and the hint beside it.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Rectangle {
    id: root
    property string text

    implicitHeight: Math.max(20, hint.implicitHeight) + 24
    radius: Globals.Sizes.radiusMedium
    color: Globals.Palette.accentSoft

    Icon {
        x: 12
        y: 12
        size: 20
        color: Globals.Palette.accent
        source: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round"><rect x="3" y="8" width="18" height="9" rx="2"/><path d="M7 12.5h.01M11 12.5h6"/></svg>'
        Accessible.ignored: true
    }
    Text {
        id: hint
        objectName: "hintText"
        x: 42
        y: 12
        width: 474
        height: root.height - 24
        text: root.text
        textFormat: Text.PlainText
        font.pixelSize: Globals.Sizes.fontBody
        color: Globals.Palette.text
        wrapMode: Text.Wrap
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
