// The text column of the settings rows: a wrapping title and, while it is not empty, the
// description line under it, centred as a block.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

ColumnLayout {
    property string title
    property string description

    Layout.fillWidth: true
    Layout.alignment: Qt.AlignVCenter
    spacing: Globals.Sizes.spacingTiny

    Text {
        objectName: "title"
        Layout.fillWidth: true
        text: parent.title
        textFormat: Text.PlainText
        color: Globals.Palette.text
        font.pixelSize: Globals.Sizes.fontLarge
        wrapMode: Text.WordWrap
        Accessible.name: text
    }
    Text {
        objectName: "description"
        Layout.fillWidth: true
        visible: parent.description !== ""
        text: parent.description
        textFormat: Text.PlainText
        color: Globals.Palette.textSecondary
        font.pixelSize: Globals.Sizes.fontSmall
        wrapMode: Text.WordWrap
        Accessible.name: text
    }
}
