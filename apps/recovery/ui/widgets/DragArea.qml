// The invisible press area that moves the borderless window or toggles its maximised state.
import QtQuick
import Kestrelvane.Ui

MouseArea {
    signal moveWindow()
    signal toggleMaximize()

    acceptedButtons: Qt.LeftButton
    onPressed: moveWindow()
    onDoubleClicked: toggleMaximize()
}
