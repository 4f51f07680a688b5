// One block of the disk page: created while `present`, as wide as the page's blocks and as
// tall as it asks (at least `minimumCell`); it takes no space while absent.
import QtQuick
import Kestrelvane.Ui

Loader {
    property bool present
    property real minimumCell: 0
    readonly property real cellHeight: item ? Math.max((item as Item).implicitHeight, minimumCell) : 0
    readonly property bool shown: item !== null

    active: present
    visible: shown
    width: parent ? parent.width : 0
    height: cellHeight
}
