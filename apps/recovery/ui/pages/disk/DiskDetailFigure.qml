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
    sourceComponent: CapacityBar {
        objectName: "figure"
        width: root.width
        label: root.label
        valueText: root.valueText
    }
}
