// The pointer over one entry of the results lists: a left press selects at once (with the
// Ctrl and Shift keys held), a double click opens on its second release, and only when the
// pointer is still on the entry then.
import QtQuick

MouseArea {
    id: root
    signal pressedWith(bool control, bool shift)
    signal opened()

    // Set by the second press of a double click, spent by its release.
    property bool openOnRelease: false

    hoverEnabled: true
    acceptedButtons: Qt.LeftButton
    onPressed: mouse => root.pressedWith((mouse.modifiers & Qt.ControlModifier) !== 0,
                                         (mouse.modifiers & Qt.ShiftModifier) !== 0)
    onDoubleClicked: openOnRelease = true
    onReleased: {
        const open = openOnRelease && containsMouse
        openOnRelease = false
        if (open) root.opened()
    }
    onCanceled: openOnRelease = false
}
