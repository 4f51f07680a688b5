// One level of the breadcrumb in the results page's navigation row. A plain stand-in until the
// breadcrumb item's own design lands: the level's name, which goes to that level.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Text {
    id: root

    required property string caption
    required property int index

    text: caption
    textFormat: Text.PlainText
    font.pixelSize: 13
    color: "#1B1B1B"
    verticalAlignment: Text.AlignVCenter
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: Globals.MainWindow.goCrumb(root.index)

    MouseArea {
        anchors.fill: parent
        onClicked: Globals.MainWindow.goCrumb(root.index)
    }
}
