// The drop-down list of the settings and feedback windows. A setting changes only by a choice
// made in the list. When the box goes, its list is closed and its entries let go first:
// destroyed together with a box whose list was once open, the entries bring this toolkit down
// while a screen reader listens.
import QtQuick
import QtQuick.Controls
import Kestrelvane.Ui

ComboBox {
    id: root
    // The toolkit's frame barely changes with the keys, nor at all when a window opens on the
    // box: the program's ring shows them.
    FocusMark {}
    // Space let go here drops the list only when it was pressed here: the key that opened the
    // window does not also act in it.
    property bool spacePressedHere: false
    // Read from the list itself: the toolkit keeps the text it showed when the list is replaced by
    // one as long (the same choices in another language).
    displayText: {
        const list = root.model
        return list && root.currentIndex >= 0 && root.currentIndex < list.length
               ? String(list[root.currentIndex]) : root.currentText
    }

    // The arrows, Home, End and typed letters on the closed box drop its list rather than change
    // the setting at once (a letter then goes to its entry in the list); a choice in the list
    // counts once confirmed.
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space && !event.isAutoRepeat) root.spacePressedHere = true
        if (root.popup.visible) return
        const moves = [Qt.Key_Up, Qt.Key_Down, Qt.Key_Home, Qt.Key_End].includes(event.key)
        const letter = event.text.length > 0 && event.text.charCodeAt(0) > 32
                       && !(event.modifiers & (Qt.ControlModifier | Qt.AltModifier))
        if (moves || letter) root.popup.open()
        if (moves) event.accepted = true
    }
    Keys.onReleased: event => {
        if (event.key !== Qt.Key_Space || event.isAutoRepeat) return
        if (!root.spacePressedHere) event.accepted = true
        root.spacePressedHere = false
    }
    onActiveFocusChanged: if (!activeFocus) spacePressedHere = false

    // The dropped list is read as a list of its entries, the keys' entry heard as the arrows
    // move them (the keys stay with the box, so the entry tells it as its own). The tooling does
    // not follow the box's id into its delegate.
    // qmllint disable unqualified
    delegate: MenuItem {
        id: entry
        required property int index
        readonly property int cellRow: entry.index
        readonly property int cellColumn: 0
        readonly property bool selected: entry.highlighted
        readonly property bool current: entry.highlighted && root.popup.visible

        width: entry.ListView.view ? entry.ListView.view.width : root.width
        text: root.textAt(entry.index)
        font.weight: root.currentIndex === entry.index ? Font.DemiBold : Font.Normal
        highlighted: root.highlightedIndex === entry.index
        hoverEnabled: root.hoverEnabled
        Accessible.name: entry.text
    }
    // qmllint enable unqualified
    Connections {
        target: root.popup
        function onAboutToShow() {
            const list = root.popup.contentItem
            list.Accessible.role = Accessible.List
            list.Accessible.name = root.Accessible.name
        }
    }
    Component.onDestruction: {
        root.popup.close()
        root.model = null
    }
}
