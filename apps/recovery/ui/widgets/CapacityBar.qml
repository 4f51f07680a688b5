// One line of the capacity legend: an optional dot, a caption and a value at the right edge.
import QtQuick
import Kestrelvane.Globals as Globals
import QtQuick.Layouts
import Kestrelvane.Ui

Item {
    id: root
    property color dotColor: "transparent"
    property string label
    property string valueText

    readonly property bool hasDot: dotColor.r !== 0 || dotColor.g !== 0 || dotColor.b !== 0 || dotColor.a !== 0

    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(caption.implicitHeight, value.implicitHeight, hasDot ? 9 : 0)

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: Globals.Sizes.spacingMedium

        Item {
            Layout.preferredWidth: 9
            Layout.fillHeight: true
            visible: root.hasDot
            Rectangle {
                objectName: "dot"
                y: (parent.height - 9) / 2
                width: 9
                height: 9
                radius: 4.5
                color: root.dotColor
            }
        }
        Text {
            id: caption
            Layout.fillHeight: true
            text: root.label
            textFormat: Text.PlainText
            color: Globals.Palette.textSecondary
            font.pixelSize: Globals.Sizes.fontBody
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item { Layout.fillWidth: true }
        Text {
            id: value
            Layout.fillHeight: true
            text: root.valueText
            textFormat: Text.PlainText
            color: Globals.Palette.text
            font.pixelSize: Globals.Sizes.fontBody
            font.weight: 600
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
