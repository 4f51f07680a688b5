// The frame the settings, feedback and welcome windows share: a scrim over the whole window that
// swallows the pointer, a key area that takes the focus, and a white card centred in the window.
// The card is as tall as its content, capped at `maxCardHeight` (the rest is clipped); it is not
// clamped to the window, so a card taller than the window overflows both edges alike.
// The delegates are bound to this file: they use its ids, checked at build time.
pragma ComponentBehavior: Bound
import QtQuick
import Kestrelvane.Globals as Globals
import Kestrelvane.Ui

Item {
    id: root
    // The window's title, its accessible name.
    property string title
    property real cardWidth: 560
    property real maxCardHeight: Infinity
    // The card's content: one item that sets its own implicit height.
    default property alias content: card.data
    readonly property alias card: card
    readonly property alias focusHolder: focusHolder
    readonly property real contentHeight: card.children.length > 0 ? card.children[0].implicitHeight : 0

    signal escapePressed()
    signal returnPressed()

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        color: Globals.Palette.scrim
    }
    MouseArea {
        objectName: "inputCatcher"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
        // A click on the frame gives the keys back to it when no field takes them.
        onPressed: focusHolder.forceActiveFocus()
    }
    Item {
        id: focusHolder
        objectName: "focusHolder"
        anchors.fill: parent
        // A screen reader hears the window by its title, its contents inside it.
        Accessible.role: Accessible.Dialog
        Accessible.name: root.title
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                root.escapePressed()
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                event.accepted = true
                root.returnPressed()
            }
        }

        // A soft shadow 20 below the card: rings that widen and fade.
        Repeater {
            model: 10
            Rectangle {
                required property int index
                readonly property real spread: 2 + index * 2
                x: card.x - spread
                y: card.y + 20 - spread
                width: card.width + 2 * spread
                height: card.height + 2 * spread
                radius: 8 + spread
                color: Globals.Palette.popupShadow
            }
        }
        Rectangle {
            id: card
            objectName: "card"
            x: Math.round((root.width - width) / 2)
            y: Math.round((root.height - height) / 2)
            width: root.cardWidth
            height: Math.min(root.contentHeight, root.maxCardHeight)
            radius: Globals.Sizes.radiusMedium
            color: Globals.Palette.white
            border.width: Globals.Sizes.hairline
            border.color: Globals.Palette.popupBorder
            clip: true
        }
    }
}
