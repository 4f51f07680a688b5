// A thin divider between groups of toolbar tiles: a 13 px cell as tall as the tiles.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

Item {
    Layout.minimumWidth: 13
    Layout.preferredWidth: 13
    Layout.maximumWidth: 13
    Layout.preferredHeight: 68
    Layout.alignment: Qt.AlignTop
    Layout.topMargin: 5
    implicitWidth: 13
    implicitHeight: 68

    Rectangle {
        x: 6
        y: 24
        width: Globals.Sizes.hairline
        height: 20
        color: Globals.Palette.divider
    }
}
