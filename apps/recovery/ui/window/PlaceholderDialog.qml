// Stands in for a dialog of the main window until that dialog exists: its title, a line of what
// it would show, optional controls, and a footer with one button per answer.
import QtQuick
import Kestrelvane.Ui

PlaceholderFrame {
    id: root
    property string title
    property string message
    property Component extra
    default property alias buttons: buttonRow.data

    Column {
        x: 24
        width: root.cardWidth - 48
        topPadding: 24
        bottomPadding: 20
        spacing: 10

        Text {
            objectName: "dialogTitle"
            width: parent.width
            text: root.title
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 600
            color: "#1B1B1B"
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Text {
            objectName: "dialogMessage"
            visible: root.message !== ""
            width: parent.width
            text: root.message
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: "#5F5F5F"
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Loader {
            width: parent.width
            active: root.extra !== null
            visible: active
            sourceComponent: root.extra
        }
    }
    // The footer band, inside the card's border and rounded with its lower corners.
    Item {
        width: root.cardWidth
        height: buttonRow.implicitHeight + 40
        Rectangle {
            x: 1
            width: parent.width - 2
            height: parent.height - 1
            radius: 7
            color: "#F3F3F3"
        }
        Rectangle {
            x: 1
            width: parent.width - 2
            height: 8
            color: "#F3F3F3"
        }
        Rectangle {
            width: parent.width
            height: 1
            color: "#14000000"
        }
        // The answers, left to right, at the footer's right end.
        Row {
            id: buttonRow
            objectName: "buttonRow"
            x: parent.width - 24 - width
            y: 20
            spacing: 8
        }
    }
}
