// A figure row of the capacity card ("已用", "可用"): present only while the usage is known.
import QtQuick
import Kestrelvane.Ui

Loader {
    id: root
    property bool shown
    property string label
    property string valueText

    active: shown
    visible: active
    height: item ? (item as Item).implicitHeight : 0
    sourceComponent: CapacityBar { objectName: "figure" }
    Binding { target: root.item; property: "width"; value: root.width }
    Binding { target: root.item; property: "label"; value: root.label }
    Binding { target: root.item; property: "valueText"; value: root.valueText }
}
