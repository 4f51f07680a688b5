// A group of the settings page: a heading over a white rounded box that stacks its rows, each at
// least 54 high, with a 1 px divider between two rows.
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Column {
    id: root
    property string title
    // The rows, top to bottom; the group sizes and divides them.
    default property list<Item> rows

    width: Globals.Sizes.popupContentWidth
    spacing: Globals.Sizes.spacingCompact

    Loader {
        id: heading
        objectName: "heading"
        active: root.title !== ""
        visible: active
        width: root.width
        Binding { target: heading.item; property: "text"; value: root.title }
        sourceComponent: Text {
            textFormat: Text.PlainText
            font.pixelSize: Globals.Sizes.fontLarge
            font.weight: 600
            color: Globals.Palette.text
            clip: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Rectangle {
        objectName: "box"
        width: root.width
        height: Math.max(54, stack.height)
        radius: Globals.Sizes.radiusMedium
        color: Globals.Palette.white
        border.width: Globals.Sizes.hairline
        border.color: Globals.Palette.divider

        Column {
            id: stack
            width: root.width
            // Each slot takes its row, under a divider for all but the first.
            Repeater {
                model: root.rows.length
                Item {
                    id: slot
                    required property int index
                    Rectangle {
                        objectName: "divider"
                        visible: slot.index > 0
                        width: parent.width
                        height: Globals.Sizes.hairline
                        color: Globals.Palette.divider
                    }
                }
                onItemAdded: (index, item) => {
                    const row = root.rows[index]
                    item.width = Qt.binding(() => root.width)
                    item.height = Qt.binding(() => row.height + (index > 0 ? 1 : 0))
                    row.parent = item
                    row.y = Qt.binding(() => index > 0 ? 1 : 0)
                    row.width = Qt.binding(() => root.width)
                    row.height = Qt.binding(() => Math.max(54, row.implicitHeight))
                }
            }
        }
    }
}
