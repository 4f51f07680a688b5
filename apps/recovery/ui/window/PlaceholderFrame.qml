// The frame of every dialog the main window shows: a scrim over the whole window that keeps
// pointer input from the content below, a focus holder for the keys, and a white card centred
// in the window, as tall as its content.
import QtQuick
import Kestrelvane.Ui

Item {
    id: root
    property real cardWidth: 560
    property real maxCardHeight: Infinity
    default property alias content: body.data
    readonly property alias card: card
    readonly property alias focusHolder: focusHolder

    Rectangle {
        objectName: "scrim"
        anchors.fill: parent
        color: "#52000000"
    }
    MouseArea {
        objectName: "inputCatcher"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
    Item {
        id: focusHolder
        objectName: "focusHolder"
        anchors.fill: parent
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
            color: Qt.rgba(0, 0, 0, 0.03)
        }
    }
    Rectangle {
        id: card
        objectName: "card"
        x: (root.width - root.cardWidth) / 2
        y: (root.height - height) / 2
        width: root.cardWidth
        height: Math.min(body.implicitHeight, root.maxCardHeight)
        radius: 8
        color: "#FFFFFF"
        border.width: 1
        border.color: "#1A000000"
        clip: true

        Column {
            id: body
            width: card.width
        }
    }
}
