// The repeated slot of the category row: the chip and an 8 px gap after it, or nothing for an
// empty category other than the first.
import QtQuick
import Kestrelvane.Ui

Item {
    id: root
    required property int index
    property var entry: ({ label: "", count: 0 })
    property int currentCategory: 0
    signal categoryClicked(int index)

    readonly property bool shown: index === 0 || entry.count > 0
    readonly property real gap: shown ? 8 : 0

    width: shown && chip.item ? (chip.item as Item).width + gap : 0
    height: shown ? 28 : 0
    implicitWidth: width
    implicitHeight: height

    Loader {
        id: chip
        active: root.shown
        sourceComponent: CategoryChip {}
        Binding { target: chip.item; property: "label"; value: root.entry.label }
        Binding { target: chip.item; property: "count"; value: root.entry.count }
        Binding { target: chip.item; property: "selected"; value: root.index === root.currentCategory }
        Connections {
            target: chip.item
            function onClicked() { root.categoryClicked(root.index) }
        }
    }
}
