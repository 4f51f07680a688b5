// The drop-down list of the settings and feedback windows. A setting changes only by a choice
// made in the list. When the box goes, its list is closed and its entries let go first:
// destroyed together with a box whose list was once open, the entries bring this toolkit down
// while a screen reader listens.
import QtQuick
import QtQuick.Controls

ComboBox {
    id: root
    // Space let go here drops the list only when it was pressed here: the key that opened the
    // window does not also act in it.
    property bool spacePressedHere: false

    // The arrows on the closed box drop its list rather than change the setting at once; a
    // choice in the list counts once confirmed.
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space && !event.isAutoRepeat) root.spacePressedHere = true
        if ((event.key === Qt.Key_Up || event.key === Qt.Key_Down) && !root.popup.visible) {
            event.accepted = true
            root.popup.open()
        }
    }
    Keys.onReleased: event => {
        if (event.key !== Qt.Key_Space || event.isAutoRepeat) return
        if (!root.spacePressedHere) event.accepted = true
        root.spacePressedHere = false
    }
    onActiveFocusChanged: if (!activeFocus) spacePressedHere = false
    Component.onDestruction: {
        root.popup.close()
        root.model = null
    }
}
