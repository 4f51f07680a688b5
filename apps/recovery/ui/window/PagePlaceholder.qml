// Stands in for a page of the main area until that page exists: the page's name, centred.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    property string pageName

    Text {
        anchors.centerIn: parent
        text: Globals.Translator.translateText(parent.pageName, Globals.Translator.revision)
        textFormat: Text.PlainText
        font.pixelSize: 18
        color: "#8A8A8A"
    }
}
