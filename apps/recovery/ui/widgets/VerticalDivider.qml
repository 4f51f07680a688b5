// A thin rule between groups of controls standing side by side.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

Item {
    implicitWidth: 13
    width: 13
    Layout.minimumWidth: 13
    Layout.maximumWidth: 13
    Layout.fillHeight: true

    Rectangle {
        x: 6
        y: (parent.height - 20) / 2
        width: Globals.Sizes.hairline
        height: 20
        color: Globals.Palette.divider
    }
}
