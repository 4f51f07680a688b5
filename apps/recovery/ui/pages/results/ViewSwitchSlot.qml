// One segment of the list / grid switch in the results page's navigation row, 30 x 26. A plain
// stand-in until the switch's own design lands.
import QtQuick
import Kestrelvane.Ui

Rectangle {
    id: root

    property string icon
    property string labelText
    property bool chosen: false

    signal choose()

    width: 30
    height: 26
    radius: 5
    color: chosen ? "#3567FF" : "transparent"
    Accessible.role: Accessible.Button
    Accessible.name: labelText
    Accessible.onPressAction: root.choose()

    Icon {
        x: 6
        y: 4
        size: 18
        color: root.chosen ? "#FFFFFF" : "#5F5F5F"
        source: root.icon
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.choose()
    }
}
