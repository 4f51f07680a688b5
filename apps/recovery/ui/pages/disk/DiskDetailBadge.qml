// A badge of the disk title row: present while its text is not empty, at its natural size,
// centred in the row; its cell takes no space while absent.
import QtQuick
import Kestrelvane.Ui

Loader {
    id: root
    property string badgeText
    property string accessState
    property real rowHeight: 0
    property real maximumWidth: Infinity

    readonly property real cellWidth: item ? (item as Item).implicitWidth + 8 : 0
    readonly property real badgeHeight: item ? (item as Item).implicitHeight : 0

    active: badgeText !== ""
    y: Math.max(0, (rowHeight - (badgeHeight + 2)) / 2)
    sourceComponent: AccessBadge { objectName: "badge" }
    Binding { target: root.item; property: "accessState"; value: root.accessState }
    Binding { target: root.item; property: "badgeText"; value: root.badgeText }
    Binding { target: root.item; property: "maximumWidth"; value: root.maximumWidth }
}
