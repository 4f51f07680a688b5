// The flexible space of a dialog's footer: no width of its own, an equal share of the room left.
import QtQuick
import Kestrelvane.Ui

Item {
    readonly property real cellMinimum: 0
    readonly property real cellPreferred: 0
    readonly property bool cellFixed: false

    height: 32
}
